/*
 * Drives a browser through the W3C WebDriver protocol, for tests. Driver starts the driver program
 * on a loopback port, polls its status until it is ready and ends the process; Session keeps a
 * session id and turns its methods into HTTP requests. These go through command(), which does one
 * exchange per connection and unwraps the answer's "value", and the as_ helpers then narrow that
 * to the type wanted. Failures travel back as Error values whose code is the remote one or a local
 * "driver", "protocol", "transport" or "timeout". A Session should end before its Driver stops,
 * because ending it sends a request.
 */
#include "testing/webdriver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "json/reader.hpp"
#include "kit/login_path.hpp"
#include "json/writer.hpp"
#include "testing/process.hpp"

// Handed to the child when the options set no environment, so it then inherits this process's own.
extern char** environ;

namespace webdriver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// The W3C name of an element reference's member.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// A screenshot of a large window runs to megabytes of Base64.
constexpr std::uint64_t kBodyLimit = 64u << 20;

// A status of 0 means that no HTTP answer is involved, and Error::describe then leaves the status
// out.
std::unexpected<Error> fail(std::string code, std::string message, int status = 0) {
  return std::unexpected(Error{std::move(code), std::move(message), status});
}

// Takes exactly one JSON value: blanks may follow it, but other text after it is an error, so a
// garbled answer is not half accepted.
Result<json::Value> read_json(std::string_view text) {
  json::Arena arena;
  json::Reader reader(text, arena);
  json::Value value;
  if (auto read = reader.read_value_into(value, 0); !read) return fail("protocol", "not JSON: " + read.error().description);
  reader.skip_ws();
  if (!reader.at_end()) return fail("protocol", "text after the JSON value");
  return value;
}

// Runs `fill` on a writer that appends to `out`. The caller has to close each object and array it
// opens, since the text is returned as it stands when `fill` is done.
template <class Fill>
std::string written(Fill&& fill) {
  std::string out;
  json::StringSink sink(out);
  json::Writer writer(sink);
  fill(writer);
  return out;
}

// The view points into `v`, which must hold a string and outlive the view. Callers check
// is_string() first and copy the text before the value goes.
std::string_view str_of(const json::Value& v) {
  const auto& s = v.get_string();
  return {s.data(), s.size()};
}

// Keeps the end of the log, where the reason for a failed start is likely to be. Of 2500 bytes the
// first 500 are dropped and "…" marks the cut; a file that cannot be opened gives an empty text.
std::string tail_of(const std::filesystem::path& path, std::size_t bytes = 2000) {
  if (path.empty()) return "(no log)";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > bytes ? "…" + all.substr(all.size() - bytes) : all;
}

// A loopback port that was free a moment ago: bound on port 0 and let go.
std::optional<std::uint16_t> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  // The port in `addr` is still 0, which lets the kernel pick one; getsockname then reads the
  // choice back. Nothing holds the port after the close, so Driver::start allows for losing it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// waitpid without blocking: the exit status once `pid` has ended.
std::optional<int> reaped(pid_t pid) {
  int status = 0;
  // waitpid gives 0 while the child runs and -1 on an error, and both count as not ended. A child
  // can be reaped once, so a caller that gets a status must forget the pid.
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  // Death by a signal is told the way a shell does it: SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<pid_t> spawn_driver(const Driver::Options& options, std::uint16_t port) {
  std::vector<std::string> argv{options.program, "--port=" + std::to_string(port)};
  // These pointers lead into the strings of `argv`, so they are taken once that vector is
  // complete; growing it later could leave them dangling. The same holds for `envp` and
  // `env_text`.
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  // A given environment replaces the inherited one whole, it is not merged. Given but empty, it
  // leaves the child with no variables.
  if (options.environment) {
    env_text = *options.environment;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = options.log.empty() ? std::string("/dev/null") : options.log.string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of descriptor 1, so that standard error joins the same log. The log is
  // opened for appending, so a second attempt keeps what the first one wrote.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its own pid. Driver::stop relies
  // on this when it kills `-pid`.
  posix_spawnattr_setpgroup(&attr, 0);
  // An exec keeps the signal mask and ignored signals. Clearing the mask and restoring the
  // defaults lets SIGTERM end the driver even if this process blocks or ignores it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) return fail("driver", fmt::format("cannot start {}: {}", options.program, std::strerror(rc)));
  return pid;
}

}  // namespace

std::string Error::describe() const {
  std::string text = code + ": " + message;
  if (http_status != 0) text += fmt::format(" (HTTP {})", http_status);
  return text;
}

// ---- HTTP and the W3C answer -------------------------------------------------

Result<json::Value> command(std::uint16_t port, std::string_view method, std::string_view target,
                            std::string_view body, Millis wait) {
  // The lookup is case-sensitive: "GET" is known, "get" is refused before a connection is made.
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return fail("protocol", fmt::format("unknown method {}", method));
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> request{verb, std::string(target), 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::connection, "close");
  if (verb == http::verb::post) {
    request.set(http::field::content_type, "application/json; charset=utf-8");
    request.body() = std::string(body);
  }
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  request.prepare_payload();
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response is 8 MB, which a large screenshot can pass.
  parser.body_limit(kBodyLimit);
  beast::flat_buffer buffer;
  beast::error_code failure;
  // Names the operation under way, so that a failure can say whether connecting, writing or
  // reading went wrong.
  std::string_view step = "connect";
  // one deadline for the whole exchange: the stream's timer closes the
  // socket when it passes, which ends the pending operation
  stream.expires_after(wait);
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    step = "write";
    // Each handler starts the next operation or, on an error, starts none, and then io.run() has
    // no work left and returns. The handlers hold references to locals of this function, which is
    // sound because run() ends before they go.
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        failure = ec;
        return;
      }
      step = "read";
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { failure = ec; });
    });
  });
  io.run();
  if (failure) {
    return fail("transport", fmt::format("{} {} on port {}: {} failed: {}", method, target, port, step,
                                         failure == beast::error::timeout ? "no answer within " +
                                                                                std::to_string(wait.count()) + " ms"
                                                                          : failure.message()));
  }
  const auto& response = parser.get();
  const int status = static_cast<int>(response.result_int());
  auto read = read_json(response.body());
  if (!read) return fail("protocol", fmt::format("{} {}: {} in {}", method, target, read.error().message, response.body()), status);
  if (!read->is_object() || !read->get_object().contains("value"))
    return fail("protocol", fmt::format("{} {}: no \"value\" in {}", method, target, response.body()), status);
  json::Value value = std::move(read->get_object()["value"]);
  // Other statuses carry the error inside "value". A 404 with {"value":{"error":"no such
  // element","message":"x"}} becomes the code "no such element", the message "x" and status 404.
  // wait_until and end() decide by that code, so it is passed on unchanged.
  if (status != 200) {
    const json::Object* object = value.if_object();
    const json::Value* code = object ? object->if_contains("error") : nullptr;
    const json::Value* message = object ? object->if_contains("message") : nullptr;
    // An error answer without a code is not in the W3C form; the whole body becomes the message,
    // so nothing of it is lost.
    if (code == nullptr || !code->is_string()) return fail("protocol", std::string(response.body()), status);
    return fail(std::string(str_of(*code)), message && message->is_string() ? std::string(str_of(*message)) : "",
                status);
  }
  return value;
}

// Takes padded Base64 without line breaks. For "TWE=" the size is 4 and `data` is 3 once the
// padding is set aside; the buffer starts at 3 bytes and is cut to the 2 written, "Ma".
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t data = text.size();
  for (int i = 0; i < 2 && data > 0 && text[data - 1] == '='; ++i) --data;
  std::string out(beast::detail::base64::decoded_size(text.size()), '\0');
  const auto [written_bytes, read_chars] = beast::detail::base64::decode(out.data(), text.data(), data);
  // The decoder stops at the first character outside the alphabet, so a short count means bad
  // input.
  if (read_chars != data) return std::nullopt;
  out.resize(written_bytes);
  return out;
}

// ---- the driver process ---------------------------------------------------------

bool Driver::available(std::string_view program) {
  // a path is looked at as it is: the empty folder joins nothing to it
  if (program.find('/') != std::string_view::npos) return path_env::resolves_in("", program);
  return path_env::resolves_on_path(program);
}

Result<Driver> Driver::start(const Options& options) {
  // Holds the reason of the latest failed attempt and is returned when all three are used up. The
  // first text stands if no attempt ever got a port.
  Error last{"driver", "no free loopback port", 0};
  // a port found free can be taken before the driver binds it: try another
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto port = free_port();
    if (!port) continue;
    auto pid = spawn_driver(options, *port);
    // Not tried again: a program that cannot be started will not start on another port either.
    if (!pid) return std::unexpected(pid.error());
    // the driver, and the program it starts below it, end with this object:
    // another fixture's reaper (a loopback host's, ending before the window)
    // leaves it running
    testing_support::keep_for_program(*pid);
    // From here the object owns the process, so each early return below stops it through the
    // destructor.
    Driver driver;
    driver.pid_ = *pid;
    driver.port_ = *port;
    driver.log_ = options.log;
    const auto deadline = Clock::now() + options.ready_wait;
    for (;;) {
      // Looked at before the status request: if the port was taken by another program, the driver
      // exits, and that program could otherwise be the one to answer.
      if (const auto status = reaped(driver.pid_)) {
        // The pid is already reaped and the system may give it to another process. Setting it to
        // -1 keeps the destructor from signalling it.
        testing_support::release_program_child(std::exchange(driver.pid_, -1));
        last = Error{"driver", fmt::format("{} --port={} ended with status {} before it was ready: {}", options.program,
                                           *port, *status, tail_of(options.log)), 0};
        break;
      }
      // A refused connection is normal while the driver starts, so an error here just leads to
      // another round. One request may take a second, so the whole wait can pass its deadline by
      // about that much.
      auto status = command(*port, "GET", "/status", "", Millis{1000});
      if (status && status->is_object()) {
        const json::Value* ready = status->get_object().if_contains("ready");
        if (ready && ready->is_bool() && ready->get_bool()) return driver;
      }
      // A driver that runs but does not get ready ends the start at once. Another port is tried
      // after an early exit or when no port was found, not after a timeout.
      if (Clock::now() >= deadline) {
        return fail("driver", fmt::format("{} --port={} not ready within {} ms ({}): {}", options.program, *port,
                                          options.ready_wait.count(),
                                          status ? "not ready" : status.error().describe(), tail_of(options.log)));
      }
      std::this_thread::sleep_for(Millis{20});
    }
  }
  return std::unexpected(last);
}

// The source is left with pid -1, which makes its stop() do nothing, so one object at a time owns
// the process.
Driver::Driver(Driver&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_), log_(std::move(other.log_)) {}

Driver& Driver::operator=(Driver&& other) noexcept {
  if (this != &other) {
    // The process owned so far is ended first; overwriting its pid would leave it running with no
    // owner.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = other.port_;
    log_ = std::move(other.log_);
  }
  return *this;
}

Driver::~Driver() { stop(); }

// Gives the exit status, or nothing when no process is owned. The pid is cleared before any signal
// is sent, so a second call, or the destructor after an explicit stop, has no effect.
std::optional<int> Driver::stop(Millis grace) {
  if (pid_ <= 0) return std::nullopt;
  const pid_t pid = std::exchange(pid_, -1);
  testing_support::release_program_child(pid);
  ::kill(pid, SIGTERM);
  // SIGTERM went to the driver alone, which gives it the grace period to close what it started.
  // After that SIGKILL goes to the whole group, so children of a stuck driver in that group go
  // with it.
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (const auto status = reaped(pid)) return status;
    std::this_thread::sleep_for(Millis{10});
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  // Blocks until the killed child is reaped, so that no zombie stays behind; a wait broken off by
  // a signal is taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- the session ----------------------------------------------------------------

json::Value Element::as_arg() const {
  // This one-member object is how the protocol names an element. Given as a script argument, it
  // reaches the script as the DOM node itself; element_of reads the same form back.
  json::Object object;
  object[kElementKey] = id;
  return object;
}

namespace {

Result<Element> element_of(const json::Value& value) {
  const json::Object* object = value.if_object();
  const json::Value* id = object ? object->if_contains(kElementKey) : nullptr;
  if (id == nullptr || !id->is_string()) return fail("protocol", "not an element reference: " + json::compact(value));
  return Element{std::string(str_of(*id))};
}

// The arguments keep their order: the first item of `args` is arguments[0] in the script.
std::string script_body(std::string_view script, const json::Array& args) {
  return written([&](auto& w) {
    w.begin_object();
    w.key("script");
    w.string(script);
    w.key("args");
    w.begin_array();
    for (const json::Value& arg : args) w.value(arg);
    w.end_array();
    w.end_object();
  });
}

std::string locator(std::string_view css) {
  return written([&](auto& w) {
    w.begin_object();
    w.key("using");
    w.string("css selector");
    w.key("value");
    w.string(css);
    w.end_object();
  });
}

// This and the two helpers below take the whole Result, so a call can be passed straight in; its
// error comes out unchanged, and a value of the wrong type becomes a "protocol" error.
Result<bool> as_bool(Result<json::Value> value) {
  if (!value) return std::unexpected(value.error());
  if (!value->is_bool()) return fail("protocol", "not a boolean: " + json::compact(*value));
  return value->get_bool();
}

Result<std::string> as_string(Result<json::Value> value) {
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) return fail("protocol", "not a string: " + json::compact(*value));
  return std::string(str_of(*value));
}

Result<void> as_void(Result<json::Value> value) {
  if (!value) return std::unexpected(value.error());
  return {};
}

}  // namespace

// The request makes the driver launch the browser, so `wait` has to cover that start as well.
// Under "alwaysMatch" the options are required: a driver that cannot meet them must refuse the
// session.
Result<Session> Session::create(std::uint16_t port, const Browser& browser, Millis wait) {
  const std::string body = written([&](auto& w) {
    w.begin_object();
    w.key("capabilities");
    w.begin_object();
    w.key("alwaysMatch");
    w.begin_object();
    w.key("webkitgtk:browserOptions");
    w.begin_object();
    w.key("binary");
    w.string(browser.binary);
    w.key("args");
    w.begin_array();
    for (const std::string& arg : browser.args) w.string(arg);
    w.end_array();
    w.end_object();
    w.end_object();
    w.end_object();
    w.end_object();
  });
  auto value = command(port, "POST", "/session", body, wait);
  if (!value) return std::unexpected(value.error());
  const json::Object* object = value->if_object();
  const json::Value* id = object ? object->if_contains("sessionId") : nullptr;
  // An empty id is refused because an empty `id_` stands for a session that has ended.
  if (id == nullptr || !id->is_string() || id->get_string().empty())
    return fail("protocol", "no session id in " + json::compact(*value));
  return Session(port, std::string(str_of(*id)));
}

// exchange empties the source for certain, which a plain string move does not promise. A leftover
// id would let the source's destructor delete the session that has just moved here.
Session::Session(Session&& other) noexcept : port_(other.port_), id_(std::exchange(other.id_, std::string())) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    (void)end();
    port_ = other.port_;
    id_ = std::exchange(other.id_, std::string());
  }
  return *this;
}

// This sends a request and waits for the answer, so it can block, and it needs the driver still
// running to succeed. An error has nowhere to go and is dropped.
Session::~Session() { (void)end(); }

// `path` is empty or begins with "/": with id "s1", "/url" gives "/session/s1/url", and an empty
// path names the session itself, as end() needs.
Result<json::Value> Session::call(std::string_view method, std::string_view path, std::string_view body, Millis wait) {
  // Answered here without a request, under the code the protocol uses for an unknown session, so
  // callers need one check for both.
  if (id_.empty()) return fail("invalid session id", "the session was deleted");
  return command(port_, method, "/session/" + id_ + std::string(path), body, wait);
}

Result<json::Value> Session::element_call(std::string_view method, const Element& element, std::string_view what,
                                          std::string_view body, Millis wait) {
  return call(method, "/element/" + element.id + std::string(what), body, wait);
}

// No match is an error, "no such element", which the waiting methods take as not yet. find_all
// gives an empty list in that case.
Result<Element> Session::find(std::string_view css, Millis wait) {
  auto value = call("POST", "/element", locator(css), wait);
  if (!value) return std::unexpected(value.error());
  return element_of(*value);
}

Result<std::vector<Element>> Session::find_all(std::string_view css, Millis wait) {
  auto value = call("POST", "/elements", locator(css), wait);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return fail("protocol", "not a list of elements: " + json::compact(*value));
  std::vector<Element> out;
  for (const json::Value& item : value->get_array()) {
    auto element = element_of(item);
    // One bad reference fails the whole call, so the list is never returned with gaps.
    if (!element) return std::unexpected(element.error());
    out.push_back(std::move(*element));
  }
  return out;
}

Result<std::string> Session::text(const Element& element, Millis wait) {
  return as_string(element_call("GET", element, "/text", "", wait));
}

// Reads the attribute through a script, which tells a missing one (null, given as nullopt) from
// one that is present but empty (""). The protocol's own attribute request answers "true" for
// boolean attributes such as `disabled`; this gives the text as written.
Result<std::optional<std::string>> Session::attribute(const Element& element, std::string_view name, Millis wait) {
  json::Array args;
  args.push_back(element.as_arg());
  args.emplace_back(name);
  auto value = execute("return arguments[0].getAttribute(arguments[1]);", args, wait);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail("protocol", "not an attribute value: " + json::compact(*value));
  return std::optional<std::string>(std::string(str_of(*value)));
}

// The name goes into the request path as it is, so it has to be a plain property name that needs
// no escaping.
Result<json::Value> Session::property(const Element& element, std::string_view name, Millis wait) {
  return element_call("GET", element, "/property/" + std::string(name), "", wait);
}

Result<bool> Session::enabled(const Element& element, Millis wait) {
  return as_bool(element_call("GET", element, "/enabled", "", wait));
}

Result<bool> Session::displayed(const Element& element, Millis wait) {
  return as_bool(element_call("GET", element, "/displayed", "", wait));
}

// Opens the mouse's input source of an actions request, up to its list of
// actions.
template <class Writer>
void begin_mouse_actions(Writer& w) {
  // The object and its list of actions are left open. The caller adds its actions and then closes
  // both, list first, as held_click and drag do.
  w.begin_object();
  w.key("type");
  w.string("pointer");
  w.key("id");
  w.string("mouse");
  w.key("parameters");
  w.begin_object();
  w.key("pointerType");
  w.string("mouse");
  w.end_object();
  w.key("actions");
  w.begin_array();
}

Result<void> Session::click(const Element& element, Millis wait) {
  // The protocol wants a JSON object as the body of a POST even when there is nothing to say,
  // hence "{}".
  return as_void(element_call("POST", element, "/click", "{}", wait));
}

// Moves to the element's centre, presses, pauses and releases in one request, so the length of the
// hold is kept by the driver and not by the time between two calls.
Result<void> Session::held_click(const Element& element, Millis held, Millis wait) {
  const std::string body = written([&](auto& w) {
    w.begin_object();
    w.key("actions");
    w.begin_array();
    begin_mouse_actions(w);
    // offsets from an element origin count from its centre
    w.begin_object();
    w.key("type");
    w.string("pointerMove");
    w.key("origin");
    w.value(element.as_arg());
    w.key("x");
    w.i64(0);
    w.key("y");
    w.i64(0);
    w.end_object();
    for (const std::string_view type : {"pointerDown", "pause", "pointerUp"}) {
      w.begin_object();
      w.key("type");
      w.string(type);
      if (type == "pause") {
        w.key("duration");
        w.i64(held.count());
      } else {
        w.key("button");
        w.i64(0);
      }
      w.end_object();
    }
    w.end_array();
    w.end_object();
    w.end_array();
    w.end_object();
  });
  // The answer comes after the pause is over, so the hold is added to the wait: held for 500 ms
  // with a wait of 5000, the request may take 5500.
  return as_void(call("POST", "/actions", body, wait + held));
}

// Keys without a character are given as the protocol's private code points, such as U+E007 for
// Enter.
Result<void> Session::send_keys(const Element& element, std::string_view text, Millis wait) {
  const std::string body = written([&](auto& w) {
    w.begin_object();
    w.key("text");
    w.string(text);
    w.end_object();
  });
  return as_void(element_call("POST", element, "/value", body, wait));
}

Result<void> Session::clear(const Element& element, Millis wait) {
  return as_void(element_call("POST", element, "/clear", "{}", wait));
}

Result<void> Session::press(const std::vector<std::string_view>& chord, Millis wait) {
  const std::string body = written([&](auto& w) {
    w.begin_object();
    w.key("actions");
    w.begin_array();
    w.begin_object();
    w.key("type");
    w.string("key");
    w.key("id");
    w.string("keyboard");
    w.key("actions");
    w.begin_array();
    const auto step = [&](std::string_view type, std::string_view key) {
      w.begin_object();
      w.key("type");
      w.string(type);
      w.key("value");
      w.string(key);
      w.end_object();
    };
    // The keys go down in order and come up in reverse: Control and "a" give Control down, "a"
    // down, "a" up, Control up. The modifier is thus held for the whole press of the letter.
    for (const std::string_view key : chord) step("keyDown", key);
    for (auto key = chord.rbegin(); key != chord.rend(); ++key) step("keyUp", *key);
    w.end_array();
    w.end_object();
    w.end_array();
    w.end_object();
  });
  return as_void(call("POST", "/actions", body, wait));
}

Result<void> Session::drag(const Element& element, Point from, Point to, const std::vector<std::string_view>& held,
                           Millis wait) {
  // Pointer offsets count from the element's centre: the corner's offset is
  // taken from the element's box, read first.
  auto box = execute("const r = arguments[0].getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)];",
                     json::Array{element.as_arg()}, wait);
  if (!box) return std::unexpected(box.error());
  const json::Array* size = box->if_array();
  if (!size || size->size() != 2 || !(*size)[0].is_number() || !(*size)[1].is_number())
    return fail("protocol", "the element's box could not be read: " + json::compact(*box));
  // Points are given from the element's top left corner, but the protocol counts from the centre.
  // With a width of 101, cx is 50, and a point at x 10 is sent as -40.
  const int cx = static_cast<int>((*size)[0].to_number<double>()) / 2;
  const int cy = static_cast<int>((*size)[1].to_number<double>()) / 2;
  const std::string body = written([&](auto& w) {
    w.begin_object();
    w.key("actions");
    w.begin_array();
    w.begin_object();
    w.key("type");
    w.string("key");
    w.key("id");
    w.string("keyboard");
    w.key("actions");
    w.begin_array();
    const auto key = [&](std::string_view type, std::string_view value) {
      w.begin_object();
      w.key("type");
      w.string(type);
      w.key("value");
      w.string(value);
      w.end_object();
    };
    const auto pause = [&] {
      w.begin_object();
      w.key("type");
      w.string("pause");
      w.end_object();
    };
    for (const std::string_view k : held) key("keyDown", k);
    for (int i = 0; i < 5; ++i) pause();
    for (auto k = held.rbegin(); k != held.rend(); ++k) key("keyUp", *k);
    w.end_array();
    w.end_object();
    begin_mouse_actions(w);
    const auto pointer = [&](std::string_view type) {
      w.begin_object();
      w.key("type");
      w.string(type);
      w.key("button");
      w.i64(0);
      w.end_object();
    };
    const auto move = [&](Point p) {
      w.begin_object();
      w.key("type");
      w.string("pointerMove");
      w.key("origin");
      w.value(element.as_arg());
      w.key("x");
      w.i64(p.x - cx);
      w.key("y");
      w.i64(p.y - cy);
      w.end_object();
    };
    // The two sources advance together, one action of each per tick. One pause per held key lets
    // the keys go down first: with two keys, the first pointer move falls in the third tick.
    for (std::size_t i = 0; i < held.size(); ++i) pause();
    move(from);
    pointer("pointerDown");
    // a first step within the cell: a drag begins where the button went down
    move({from.x + 1, from.y});
    // A stop halfway gives the page a move between the two ends: from 10,10 to 50,30 it passes
    // 30,20.
    move({(from.x + to.x) / 2, (from.y + to.y) / 2});
    move(to);
    pointer("pointerUp");
    w.end_array();
    w.end_object();
    w.end_array();
    w.end_object();
  });
  return as_void(call("POST", "/actions", body, wait));
}

// The script runs as a function body, so it needs a `return` to give a value back; without one the
// answer is null.
Result<json::Value> Session::execute(std::string_view script, const json::Array& args, Millis wait) {
  return call("POST", "/execute/sync", script_body(script, args), wait);
}

// The driver adds a callback as the last argument and answers with what the script passes to it. A
// script that does not call it runs into the script timeout or into `wait`, whichever passes
// first.
Result<json::Value> Session::execute_async(std::string_view script, const json::Array& args, Millis wait) {
  return call("POST", "/execute/async", script_body(script, args), wait);
}

Result<void> Session::set_script_timeout(Millis timeout) {
  // Names the script timeout alone, so the session's page load and element timeouts stay as they
  // are.
  const std::string body = written([&](auto& w) {
    w.begin_object();
    w.key("script");
    w.i64(timeout.count());
    w.end_object();
  });
  return as_void(call("POST", "/timeouts", body, kCallWait));
}

// A frame callback runs before its frame is painted. The second one, asked for inside the first,
// runs at the following frame, when the earlier one has had its turn to paint.
Result<void> Session::wait_for_paint(Millis wait) {
  return as_void(execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
      {}, wait));
}

// The driver sends the PNG as Base64 text. The string returned holds the raw bytes, zeros
// included, so its size counts and not a terminator.
Result<std::string> Session::screenshot(Millis wait) {
  auto text = as_string(call("GET", "/screenshot", "", wait));
  if (!text) return std::unexpected(text.error());
  auto png = decode_base64(*text);
  if (!png) return fail("protocol", "a screenshot that is not Base64");
  return std::move(*png);
}

Result<std::string> Session::url(Millis wait) { return as_string(call("GET", "/url", "", wait)); }

Result<std::string> Session::title(Millis wait) { return as_string(call("GET", "/title", "", wait)); }

// Without x and y in the request the window keeps its position.
Result<void> Session::set_window_size(int width, int height, Millis wait) {
  const std::string body = written([&](auto& w) {
    w.begin_object();
    w.key("width");
    w.i64(width);
    w.key("height");
    w.i64(height);
    w.end_object();
  });
  return as_void(call("POST", "/window/rect", body, wait));
}

// Calls `done` until it answers true. The two element errors count as not yet, since a page may
// still be building or replacing its nodes; any other error ends the wait at once. The deadline is
// checked after a try, so `done` runs at least once even with a limit of 0, and a slow try can
// overrun the limit.
Result<void> Session::wait_until(const std::function<Result<bool>()>& done, Millis limit, std::string_view what) {
  const auto since = Clock::now();
  const auto deadline = since + limit;
  std::string last = "never true";
  for (;;) {
    auto answer = done();
    if (answer && *answer) return {};
    if (!answer) {
      const std::string& code = answer.error().code;
      if (code != "no such element" && code != "stale element reference") return std::unexpected(answer.error());
      last = answer.error().describe();
    }
    if (Clock::now() >= deadline)
      return fail("timeout", fmt::format("{} not within {} ms (last: {})", what, limit.count(), last));
    // Polls closely at first, for changes that come quickly, and at the slower interval once
    // kPollQuickFor has passed.
    std::this_thread::sleep_for(Clock::now() - since < kPollQuickFor ? kPollEvery : kPollSlowEvery);
  }
}

// Looks the element up again on each try, so a node that the page replaces does not spoil the
// wait. The text has to equal `want` exactly.
Result<Element> Session::wait_for_text(std::string_view css, std::string_view want, Millis limit) {
  std::optional<Element> found;
  std::string seen = "(no element)";
  auto waited = wait_until(
      [&]() -> Result<bool> {
        auto element = find(css);
        if (!element) return std::unexpected(element.error());
        auto text = this->text(*element);
        if (!text) return std::unexpected(text.error());
        seen = *text;
        // Kept before the comparison, so that on success it is the very element whose text matched
        // in the last try.
        found = std::move(*element);
        return *text == want;
      },
      limit, fmt::format("{} reading \"{}\"", css, want));
  if (!waited) {
    Error error = waited.error();
    // Adds the last text read, which shows whether the element was missing or just read something
    // else.
    if (error.code == "timeout") error.message += fmt::format("; it read \"{}\"", seen);
    return std::unexpected(error);
  }
  return std::move(*found);
}

// Waits for the element to be in the page, not for it to be visible; displayed() tells that.
Result<Element> Session::wait_for(std::string_view css, Millis limit) {
  std::optional<Element> found;
  auto waited = wait_until(
      [&]() -> Result<bool> {
        auto element = find(css);
        if (!element) return std::unexpected(element.error());
        found = std::move(*element);
        return true;
      },
      limit, fmt::format("an element {}", css));
  if (!waited) return std::unexpected(waited.error());
  return std::move(*found);
}

// A second call finds no id and succeeds without a request, so the destructor may follow an
// explicit end.
Result<void> Session::end(Millis wait) {
  if (id_.empty()) return {};
  auto value = call("DELETE", "", "", wait);
  // Cleared after the request, which needs the id in its path, and whatever the outcome, so a
  // failed delete is not sent again.
  id_.clear();
  // These two codes mean that the window or the session is already gone, which is what the caller
  // wanted, so they count as success.
  if (!value && value.error().code != "no such window" && value.error().code != "invalid session id")
    return std::unexpected(value.error());
  return {};
}

}  // namespace webdriver
