#include "tests/e2e/harness.hpp"
#include "engine/build/build_info.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using testing_support::slurp;

// Polling interval for conditions that offer no wake-up (a log file growing,
// a port starting to answer); every such wait also has a deadline.
constexpr Millis kPollEvery{10};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string errno_text(int err) { return std::strerror(err); }

std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A loopback port that was free a moment ago (the kernel's choice).
std::expected<std::uint16_t, std::string> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + errno_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected("bind 127.0.0.1:0: " + errno_text(err));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A non-blocking socket connected to `ep`, or a description of the failure.
std::expected<int, std::string> connect_fd(const Endpoint& ep, Clock::time_point deadline) {
  int fd = -1;
  int rc = 0;
  if (ep.is_unix()) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = ep.socket.string();
    if (path.size() >= sizeof a.sun_path) return std::unexpected("socket path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected("socket: " + errno_text(errno));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(ep.port);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected("socket: " + errno_text(errno));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) != 1) {
      ::close(fd);
      return std::unexpected("connect timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected("connect: " + errno_text(err));
  }
  return fd;
}

std::vector<std::string> base_environment(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Hermetic: nothing of the caller's product settings or home leaks in.
    if (entry.starts_with("VANTORY_") || entry.starts_with("HOME=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  return env;
}

void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + value);
}

}  // namespace

fs::path corrald_path() {
  if (const char* bin = std::getenv("VANTORY_CORRALD_BIN"); bin != nullptr && *bin != '\0') return bin;
  return VANTORY_CORRALD;
}

// ---- ScratchDir ----------------------------------------------------------------

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "vantory-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---- ExitStatus, Process -----------------------------------------------------------

std::string ExitStatus::describe() const {
  return exited ? fmt::format("exit status {}", code) : fmt::format("killed by signal {}", signal);
}

std::expected<Process, std::string> Process::spawn(const fs::path& exe, const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env, const fs::path& cwd,
                                                   const fs::path& out_file, const fs::path& err_file) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Own process group, so that teardown can reach anything it starts; signal
  // dispositions and mask reset, whatever the test process changed.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("posix_spawn {}: {}", exe.string(), errno_text(rc)));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Process(pid, pidfd);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() { kill_and_reap(); }

bool Process::running() { return pid_ > 0 && !wait_for(Millis{0}).has_value(); }

std::optional<ExitStatus> Process::wait_for(Millis timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      s.exited = WIFEXITED(st);
      s.code = s.exited ? WEXITSTATUS(st) : 0;
      s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      status_ = s;
      if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    const int left = remaining_ms(deadline);
    if (left == 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::min(Millis{left}, Millis{5}));
    }
  }
}

bool Process::signal(int sig) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

bool Process::stop() {
  if (pid_ <= 0 || status_) return false;
  return testing_support::stop_process(pid_);
}

void Process::kill_and_reap() {
  if (pid_ <= 0) return;
  // The group id is the leader's pid, which cannot be reused before the
  // leader is reaped: only a group of ours is signalled.
  if (!wait_for(Millis{0})) {
    ::kill(-pid_, SIGKILL);
    wait_for(Millis{60000});
  }
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  pid_ = -1;
}

// ---- Engine ----------------------------------------------------------------------

std::expected<std::unique_ptr<Engine>, std::string> Engine::launch(EngineConfig cfg) {
  std::unique_ptr<Engine> e(new Engine());
  if (auto r = e->spawn(cfg); !r) return std::unexpected(r.error());
  return e;
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::start(EngineConfig cfg) {
  std::unique_ptr<Engine> e(new Engine());
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto r = e->spawn(cfg); !r) return std::unexpected(r.error());
    auto ready = e->wait_ready();
    if (ready) return e;
    last = ready.error();
    auto st = e->process_->wait_for(Millis{0});
    const bool lost_port = cfg.listen == EngineConfig::Listen::port && st && st->ok(1) &&
                           e->stderr_text().find("bind") != std::string::npos;
    if (!lost_port) break;
  }
  return std::unexpected(last);
}

namespace {

// The engine's children lead process groups of their own, which the kill of
// the engine's group misses: they would run on, re-parented, after the test.
// Each child of the moment is pinned by a pidfd taken before the check that
// the engine is its parent, so a pid the engine reaped meanwhile (and the
// system handed on) is never touched.
struct PinnedChild {
  pid_t pid = -1;
  int pidfd = -1;
};

std::vector<PinnedChild> pin_children(pid_t parent) {
  std::vector<PinnedChild> out;
  for (const pid_t pid : testing_support::children_of(parent)) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    if (testing_support::parent_of(pid) == parent) {
      out.push_back({pid, pidfd});
    } else {
      ::close(pidfd);
    }
  }
  return out;
}

// Once the engine is gone its children are ours (this process is a child
// subreaper): each one's group is killed and what of it comes back here is
// reaped. A child that is not ours is left alone: its pid is not safe to use.
void end_orphans(const std::vector<PinnedChild>& children) {
  for (const PinnedChild& child : children) {
    if (testing_support::parent_of(child.pid) == ::getpid()) {
      ::kill(-child.pid, SIGKILL);
      ::syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (::waitpid(-child.pid, nullptr, WNOHANG) >= 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(child.pidfd);
  }
}

}  // namespace

Engine::~Engine() {
  if (!process_) return;
  // Only a running (unreaped) engine's pid is still its own.
  const std::vector<PinnedChild> children =
      process_->running() ? pin_children(process_->pid()) : std::vector<PinnedChild>{};
  process_->kill_and_reap();
  end_orphans(children);
}

std::expected<void, std::string> Engine::spawn(const EngineConfig& cfg) {
  if (process_) process_->kill_and_reap();
  process_.reset();
  // What an engine leaves behind comes back to the test, not to an init that
  // does not reap (see ~Engine).
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const fs::path home = dir() / "home";
  fs::create_directories(home);
  // The engine's temporary files (its MCP configuration folder, its
  // children's scratch files) stay in the test's folder.
  const fs::path tmp = dir() / "tmp";
  fs::create_directories(tmp);
  // A restarted attempt starts from empty captures.
  std::ofstream(dir() / "engine.stderr", std::ios::trunc);
  std::ofstream(dir() / "engine.stdout", std::ios::trunc);

  const fs::path exe = corrald_path();
  std::vector<std::string> args{exe.string()};
  endpoint_ = {};
  switch (cfg.listen) {
    case EngineConfig::Listen::port: {
      auto port = free_port();
      if (!port) return std::unexpected(port.error());
      endpoint_.port = *port;
      args.insert(args.end(), {"--port", std::to_string(*port)});
      break;
    }
    case EngineConfig::Listen::socket:
      endpoint_.socket = cfg.socket_path.empty() ? dir() / "e.sock" : cfg.socket_path;
      args.insert(args.end(), {"--socket", endpoint_.socket.string()});
      break;
    case EngineConfig::Listen::none:
      break;
  }
  args.insert(args.end(), cfg.args.begin(), cfg.args.end());

  auto env = base_environment(home);
  set_env(env, "TMPDIR", tmp.string());
  token_ = cfg.token.value_or("");
  if (cfg.token) set_env(env, "VANTORY_CORRALD_TOKEN", *cfg.token);
  for (const auto& [name, value] : cfg.env) {
    set_env(env, name, value);
    if (name == "VANTORY_CORRALD_TOKEN") token_ = value;
  }
  auto p = Process::spawn(exe, args, env, dir(), dir() / "engine.stdout", dir() / "engine.stderr");
  if (!p) return std::unexpected(p.error());
  process_.emplace(std::move(*p));
  return {};
}

std::string Engine::stderr_text() const { return slurp(dir() / "engine.stderr"); }
std::string Engine::stdout_text() const { return slurp(dir() / "engine.stdout"); }

bool Engine::wait_for_log(std::string_view needle, Millis timeout, std::size_t count) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (count_of(stderr_text(), needle) >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
}

std::expected<void, std::string> Engine::wait_ready(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last = "no answer";
  for (;;) {
    if (auto st = process_->wait_for(Millis{0})) {
      return std::unexpected(
          fmt::format("corrald ended ({}) before it was ready; stderr:\n{}", st->describe(), stderr_text()));
    }
    auto reply = http_get(endpoint_, "/health", std::min(Millis{2000}, Millis{remaining_ms(deadline)}));
    if (reply && reply->status == 200) return {};
    last = reply ? fmt::format("status {}", reply->status) : reply.error();
    if (Clock::now() >= deadline) {
      return std::unexpected(
          fmt::format("corrald not ready within {} ms ({}); stderr:\n{}", timeout.count(), last, stderr_text()));
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

// ---- raw HTTP ---------------------------------------------------------------------

std::expected<RawExchange, std::string> raw_exchange(const Endpoint& ep, std::string_view request, Millis timeout,
                                                     const std::function<bool(std::string_view)>& enough) {
  const auto deadline = Clock::now() + timeout;
  auto fd = connect_fd(ep, deadline);
  if (!fd) return std::unexpected(fd.error());
  RawExchange out;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(*fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{*fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) != 1) break;
      continue;
    }
    break;  // the peer closed or reset: read what it said
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      if (enough && enough(out.bytes)) break;
      continue;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      out.closed = true;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) != 1) break;
  }
  ::close(*fd);
  return out;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::optional<HttpReply> parse_http_reply(std::string_view raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  HttpReply r;
  r.raw = std::string(raw);
  r.body = std::string(raw.substr(end + 4));
  std::string_view head = raw.substr(0, end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  if (status_line.size() > 13) r.reason = std::string(status_line.substr(13));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

std::expected<HttpReply, std::string> http_get(const Endpoint& ep, std::string_view target, Millis timeout) {
  auto ex = raw_exchange(ep, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target),
                         timeout);
  if (!ex) return std::unexpected(ex.error());
  auto r = parse_http_reply(ex->bytes);
  if (!r) return std::unexpected(fmt::format("not an HTTP reply ({} bytes): {}", ex->bytes.size(), ex->bytes));
  return std::move(*r);
}

std::string upgrade_request(std::string_view target, std::optional<std::string_view> authorization) {
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
      target);
  if (authorization) req += fmt::format("Authorization: {}\r\n", *authorization);
  req += "\r\n";
  return req;
}

// ---- WebSocket ---------------------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsClient::Impl {
  virtual ~Impl() = default;
  virtual std::expected<void, std::string> write(std::string_view payload, Millis timeout) = 0;
  virtual std::expected<std::string, std::string> read(Millis timeout) = 0;
  virtual bool open() const = 0;
  virtual int fd() const = 0;
  virtual void close() = 0;
};

namespace {

template <class Protocol>
class WsImpl final : public WsClient::Impl {
 public:
  using Socket = typename Protocol::socket;

  std::expected<void, std::string> connect(const typename Protocol::endpoint& to, const WsClient::Options& opts,
                                           std::string_view host, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    beast::error_code ec;
    auto& sock = ws_.next_layer();
    sock.open(to.protocol(), ec);
    if (ec) return std::unexpected("open: " + ec.message());
    if (opts.receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(opts.receive_buffer), ec);
    ec = run(Millis{remaining_ms(deadline)}, [&](auto done) { sock.async_connect(to, [done](beast::error_code e) { done(e, 0); }); });
    if (ec) return std::unexpected("connect: " + ec.message());
    if (opts.authorization) {
      ws_.set_option(websocket::stream_base::decorator(
          [auth = *opts.authorization](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
    }
    websocket::response_type res;
    ec = run(Millis{remaining_ms(deadline)},
             [&](auto done) { ws_.async_handshake(res, host, "/ws", [done](beast::error_code e) { done(e, 0); }); });
    if (ec) return std::unexpected(fmt::format("handshake: {} (HTTP {})", ec.message(), res.result_int()));
    ws_.text(true);
    return {};
  }

  std::expected<void, std::string> write(std::string_view payload, Millis timeout) override {
    if (!open()) return std::unexpected("not open");
    auto ec = run(timeout, [&](auto done) { ws_.async_write(asio::buffer(payload.data(), payload.size()), done); });
    if (ec) return std::unexpected("write: " + ec.message());
    return {};
  }

  std::expected<std::string, std::string> read(Millis timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!open()) return std::unexpected("not open");
      buf_.clear();
      auto ec = run(Millis{remaining_ms(deadline)}, [&](auto done) { ws_.async_read(buf_, done); });
      if (ec == websocket::error::closed) return std::unexpected("closed by the peer");
      if (ec) return std::unexpected("read: " + ec.message());
      if (ws_.got_text()) return beast::buffers_to_string(buf_.data());
    }
  }

  bool open() const override { return !broken_ && ws_.next_layer().is_open(); }
  int fd() const override { return const_cast<Socket&>(ws_.next_layer()).native_handle(); }

  void close() override {
    beast::error_code ig;
    ws_.next_layer().close(ig);
  }

 private:
  // Runs one asynchronous operation to completion or until the timeout; on a
  // timeout the socket is closed and the operation drained.
  template <class Start>
  beast::error_code run(Millis timeout, Start&& start) {
    bool done = false;
    beast::error_code result;
    ioc_.restart();
    start([&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    ioc_.run_for(timeout);
    if (!done) {
      broken_ = true;
      close();
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    if (result) broken_ = true;
    return result;
  }

  asio::io_context ioc_;
  websocket::stream<Socket> ws_{ioc_};
  beast::flat_buffer buf_;
  bool broken_ = false;  // a failed operation leaves the stream unusable
};

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

std::expected<WsClient, std::string> WsClient::connect(const Endpoint& ep, const Options& opts, Millis timeout) {
  if (ep.is_unix()) {
    auto impl = std::make_unique<WsImpl<asio::local::stream_protocol>>();
    auto r = impl->connect(asio::local::stream_protocol::endpoint(ep.socket.string()), opts, "localhost", timeout);
    if (!r) return std::unexpected(r.error());
    return WsClient(std::move(impl));
  }
  auto impl = std::make_unique<WsImpl<asio::ip::tcp>>();
  auto r = impl->connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), ep.port), opts,
                         fmt::format("127.0.0.1:{}", ep.port), timeout);
  if (!r) return std::unexpected(r.error());
  return WsClient(std::move(impl));
}

std::expected<WsClient, std::string> WsClient::connect(const Endpoint& ep, std::string_view token, Millis timeout) {
  Options opts;
  opts.authorization = fmt::format("Bearer {}", token);
  return connect(ep, opts, timeout);
}

std::expected<void, std::string> WsClient::send_text(std::string_view payload, Millis timeout) {
  return impl_->write(payload, timeout);
}

std::expected<void, std::string> WsClient::send_envelope(std::string_view msg_json,
                                                         std::optional<std::string_view> agent_id, Millis timeout) {
  std::string env = agent_id ? fmt::format(R"({{"v":2,"agentId":"{}","msg":{}}})", *agent_id, msg_json)
                             : fmt::format(R"({{"v":2,"msg":{}}})", msg_json);
  return send_text(env, timeout);
}

std::expected<std::string, std::string> WsClient::read_text(Millis timeout) { return impl_->read(timeout); }

std::expected<std::string, std::string> WsClient::hello(std::string_view extra_fields, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  if (auto r = send_envelope(fmt::format(R"({{"type":"hello","protocolVersion":2{}}})", extra_fields), std::nullopt,
                             timeout);
      !r)
    return std::unexpected(r.error());
  return read_text(Millis{remaining_ms(deadline)});
}

std::expected<std::string, std::string> WsClient::read_until(const std::function<bool(std::string_view)>& want,
                                                            Millis timeout, std::vector<std::string>* passed) {
  const auto deadline = Clock::now() + timeout;
  std::size_t seen = 0;
  for (;;) {
    auto text = read_text(Millis{remaining_ms(deadline)});
    if (!text) {
      return std::unexpected(fmt::format("{} after {} other messages within {} ms", text.error(), seen,
                                         timeout.count()));
    }
    if (want(*text)) return text;
    ++seen;
    if (passed != nullptr) passed->push_back(std::move(*text));
  }
}

bool WsClient::is_open() const { return impl_ && impl_->open(); }
int WsClient::native_handle() const { return impl_ ? impl_->fd() : -1; }
void WsClient::close() {
  if (impl_) impl_->close();
}

std::string masked_text_frame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));  // FIN, text
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  f.append(4, '\0');  // masking key
  f.append(payload);
  return f;
}

std::optional<std::string> fnv1a64_file_hex(const fs::path& file) { return protocol::binary_build_id(file); }

}  // namespace e2e
