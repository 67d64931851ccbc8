// The relay sub-commands of the real corrald program: mcp-bridge, stdio-relay
// and wsl-relay, with their argument refusals, against real engines and
// services on loopback and unix sockets; the WSL relay also against an
// independent Python client (tests/tools/wsl_client.py).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/relays/wsl_handshake.hpp"
#include "tests/e2e/harness.hpp"

extern char** environ;

namespace e2e_subcommands_test {

namespace {

namespace fs = std::filesystem;
namespace hs = wsl_handshake;
using e2e::Engine;
using e2e::EngineConfig;
using e2e::Millis;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTs = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

// One program run with a pipe on standard input and standard output and its
// standard error in a file; killed and reaped on destruction if still running.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra, const fs::path& dir)
      : err_path_(dir / fmt::format("stderr-{}", counter_++)) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("VANTORY_")) env.emplace_back(*e);
    }
    env.push_back("HOME=" + dir.string());
    for (const auto& e : env_extra) env.push_back(e);
    std::vector<std::string> argv_text{e2e::corrald_path().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_in();
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_in(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_in() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Reads standard output until `done` holds for what was read, it ends, or
  // the time is up; returns all of it read so far.
  std::string read_out(Millis limit, const std::function<bool(std::string_view)>& done = {}) {
    const auto deadline = Clock::now() + limit;
    while (!out_closed_ && !(done && done(out_text_))) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        out_closed_ = true;
        break;
      }
      out_text_.append(buf, static_cast<std::size_t>(n));
    }
    return out_text_;
  }
  std::string line(Millis limit = e2e::kWait) {
    std::string all = read_out(limit, [](std::string_view s) { return s.find('\n') != std::string_view::npos; });
    const std::size_t nl = all.find('\n');
    return nl == std::string::npos ? all : all.substr(0, nl + 1);
  }
  // The exit code (128 + signal when killed), or none within `limit`.
  std::optional<int> wait(Millis limit = e2e::kWait) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  std::string err() const {
    std::ifstream f(err_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool await_err(std::string_view needle, std::size_t count = 1, Millis limit = e2e::kWait) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const std::string text = err();
      std::size_t found = 0;
      for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
      if (found >= count) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  static inline int counter_ = 0;
  fs::path err_path_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool out_closed_ = false;
  std::string out_text_;
  std::optional<int> status_;
};

// A loopback TCP listener of the test's own.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint16_t closed_port() {
  Listener l;
  return l.port;
}

int connect_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything until the peer closes (or the receive time-out passes).
std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string regex_quote(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(Subcommands, ArgumentTable) {
  e2e::ScratchDir dir;
  Listener busy;  // a port already taken, for the relay's bind failure
  const std::string closed = std::to_string(closed_port());
  const std::string usage = regex_quote(
      "Usage: vantory-engine mcp-bridge (--url <endpoint-url> | --socket <path> --path <request-path>) "
      "[--token-env <name>]\n");
  const std::string bad = R"(\[vantory\] )" + kTs + R"( ERROR corrald\.wsl_relay\.bad_args err=)";
  const std::string no_secret = R"(\[vantory\] )" + kTs + R"( ERROR corrald\.wsl_relay\.no_secret\n)";
  const std::string too_long = R"(\[vantory\] )" + kTs + R"( ERROR corrald\.wsl_relay\.secret_too_long limit=4096\n)";
  const std::string tok = "VANTORY_BROWSER_MCP_TOKEN=tk";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
    int code;
    std::string out;  // exact
    std::string err;  // regular expression over the whole of standard error
  } cases[] = {
      {{"mcp-bridge"}, {tok}, "", 2, "", usage},
      {{"mcp-bridge", "--url", "http://localhost:1/m"}, {}, "", 2, "",
       "mcp_bridge outcome=noToken var=VANTORY_BROWSER_MCP_TOKEN\n"},
      {{"mcp-bridge", "--url", "http://localhost:1/m", "--token-env", "MINE"}, {tok, "MINE="}, "", 2, "",
       "mcp_bridge outcome=noToken var=MINE\n"},
      {{"mcp-bridge", "--url", "http://example.com:1/m"}, {tok}, "", 2, "", usage},
      {{"mcp-bridge", "--url", "http://localhost:1/m", "more"}, {tok}, "", 2, "", "unexpected argument: more\n"},
      {{"mcp-bridge", "--url", "http://127.0.0.1:" + closed + "/mcp/a", "--token-env", "MINE"},
       {"MINE=tk"},
       " \n{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}",
       0,
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32000,\"message\":\"endpoint unreachable\"}}\n",
       R"(mcp_bridge outcome=forwarded method=ping upstream=unreachable took_ms=\d+\n)"},
      {{"stdio-relay"}, {}, "", 2, "", "stdio-relay: missing --connect\n"},
      {{"stdio-relay", "--connect"}, {}, "", 2, "", "stdio-relay: missing --connect value\n"},
      {{"stdio-relay", "--connect", "localhost:80"}, {}, "", 2, "", "stdio-relay: bad --connect value localhost:80\n"},
      {{"stdio-relay", "--connect", "127.0.0.1"}, {}, "", 2, "", "stdio-relay: bad --connect value 127\\.0\\.0\\.1\n"},
      {{"stdio-relay", "--connect", "127.0.0.1:0"}, {}, "", 2, "", "stdio-relay: --connect must be 127\\.0\\.0\\.1:<port>\n"},
      {{"stdio-relay", "--connect", "127.0.0.2:80"}, {}, "", 2, "", "stdio-relay: --connect must be 127\\.0\\.0\\.1:<port>\n"},
      {{"stdio-relay", "x", "--connect", "127.0.0.1:" + closed, "--connect", "y"}, {}, "", 1, "",
       "stdio-relay: connect failed kind=ConnectionRefused\n"},
      {{"wsl-relay"}, {}, "s\n", 2, "", bad + "--listen is required\n"},
      {{"wsl-relay", "--listen"}, {}, "s\n", 2, "", bad + "--listen needs a value\n"},
      {{"wsl-relay", "--target", "t", "--bogus"}, {}, "s\n", 2, "", bad + "--bogus needs a value\n"},
      {{"wsl-relay", "--bogus", "1"}, {}, "s\n", 2, "", bad + "unknown flag --bogus\n"},
      {{"wsl-relay", "--listen", "localhost:1", "--target", "t"}, {}, "s\n", 2, "", bad + "--listen needs <ip>:<port>\n"},
      {{"wsl-relay", "--listen", "::1:1", "--target", "t"}, {}, "s\n", 2, "", bad + "--listen needs <ip>:<port>\n"},
      {{"wsl-relay", "--listen", "0.0.0.0:0", "--target", "t"}, {}, "s\n", 2, "",
       bad + "--listen must be a loopback address\n"},
      {{"wsl-relay", "--listen", "[::]:0", "--target", "t"}, {}, "s\n", 2, "",
       bad + "--listen must be a loopback address\n"},
      {{"wsl-relay", "--listen", "[::1]:0"}, {}, "s\n", 2, "", bad + "--target is required\n"},
      {{"wsl-relay", "--target", "t"}, {}, "s\n", 2, "", bad + "--listen is required\n"},
      {{"wsl-relay", "--listen", "127.0.0.1:0", "--target", "t"}, {}, "  \t \r\n", 2, "", no_secret},
      {{"wsl-relay", "--listen", "127.0.0.1:0", "--target", "t"}, {}, "", 2, "", no_secret},
      {{"wsl-relay", "--listen", "127.0.0.1:0", "--target", "t"}, {}, "\xff\n", 2, "", ""},
      // The secret line is capped: a longer one is refused before the relay listens.
      {{"wsl-relay", "--listen", "127.0.0.1:0", "--target", "t"}, {}, std::string(4097, 's') + "\n", 2, "", too_long},
      {{"wsl-relay", "--listen", "127.0.0.1:" + std::to_string(busy.port), "--target", "t"}, {}, "s\n", 3,
       "bind_failed\n", ""},
  };
  // The cases are independent: all of them run at once, then each is judged.
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& c : cases) {
    children.push_back(std::make_unique<Child>(c.args, c.env, dir.path()));
    children.back()->write_in(c.input);
    children.back()->close_in();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Child& child = *children[i];
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string out = child.read_out(e2e::kWait);
    EXPECT_EQ(child.wait(), c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(std::regex_match(child.err(), std::regex(c.err))) << child.err();
  }
}

// Closing standard input half-closes the connection: the service sees the end
// of its input and its answer still reaches standard output.
TEST(Subcommands, StdioRelayHalfClose) {
  e2e::ScratchDir dir;
  Listener service;
  std::thread serve([&] {
    const int c = ::accept4(service.fd, nullptr, nullptr, SOCK_CLOEXEC);
    const std::string got = read_to_end(c);
    const std::string answer = "got " + std::to_string(got.size()) + ":" + got;
    for (std::size_t at = 0; at < answer.size(); at += 3) {
      ::send(c, answer.data() + at, std::min<std::size_t>(3, answer.size() - at), MSG_NOSIGNAL);
    }
    ::close(c);
  });
  std::string input(20000, 'q');
  input += "end";
  Child relay({"stdio-relay", "--connect", "127.0.0.1:" + std::to_string(service.port)}, {}, dir.path());
  relay.write_in(input);
  relay.close_in();
  const std::string out = relay.read_out(e2e::kWait);
  serve.join();
  EXPECT_EQ(out, "got 20003:" + input);
  EXPECT_EQ(relay.wait(), 0);
  EXPECT_EQ(relay.err(), "");
}

// HTTP bytes to a real engine's port through the relay.
TEST(Subcommands, StdioRelayReachesTheEngine) {
  auto started = Engine::start(EngineConfig{});
  ASSERT_TRUE(started) << started.error();
  Engine& engine = **started;
  Child relay({"stdio-relay", "--connect", "127.0.0.1:" + std::to_string(engine.endpoint().port)}, {},
              engine.dir());
  relay.write_in("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  relay.close_in();
  const std::string out = relay.read_out(e2e::kWait);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find(R"({"status":"ok")"), std::string::npos) << out;
  EXPECT_EQ(relay.wait(), 0) << relay.err();
}

// The bridge in both forms against a real engine: the engine refuses an agent
// it does not know, which the bridge reports as an upstream status.
TEST(Subcommands, BridgeToTheEngine) {
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  auto started = Engine::start(cfg);
  ASSERT_TRUE(started) << started.error();
  Engine& engine = **started;
  Child bridge({"mcp-bridge", "--socket", engine.endpoint().socket.string(), "--path", "/mcp/ghost"},
               {"VANTORY_BROWSER_MCP_TOKEN=" + engine.token()}, engine.dir());
  bridge.write_in(R"({"jsonrpc":"2.0","id":"i-1","method":"initialize","params":{}})"
                  "\n");
  const std::string reply = bridge.line();
  bridge.close_in();
  EXPECT_EQ(bridge.wait(), 0);
  // The engine refuses a token that is not the agent's (401) or an agent it
  // does not know (404); either way the reply follows the status logged.
  std::smatch m;
  const std::string err = bridge.err();
  ASSERT_TRUE(std::regex_match(err, m, std::regex(R"(mcp_bridge outcome=forwarded method=initialize upstream=(\d+) took_ms=\d+\n)")))
      << err;
  const std::string want = m[1] == "401" ? R"({"jsonrpc":"2.0","id":"i-1","error":{"code":-32001,"message":"unauthorized"}})"
                                         : R"({"jsonrpc":"2.0","id":"i-1","error":{"code":-32603,"message":"upstream status )" +
                                               std::string(m[1]) + "\"}}";
  EXPECT_TRUE(m[1] == "401" || m[1] == "404") << err;
  EXPECT_EQ(reply, want + "\n");

  // A missing socket is told apart from an unreachable port.
  Child gone({"mcp-bridge", "--socket", (engine.dir() / "none.sock").string(), "--path", "/mcp/ghost"},
             {"VANTORY_BROWSER_MCP_TOKEN=tk"}, engine.dir());
  gone.write_in(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  gone.close_in();
  EXPECT_EQ(gone.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"socket unavailable"}})"
                         "\n");
  EXPECT_EQ(gone.wait(), 0);
}

// A WSL relay in front of an engine's unix socket; the port it announced.
struct RelayedEngine {
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Child> relay;
  std::uint16_t port = 0;
};

std::expected<RelayedEngine, std::string> start_relay(const std::string& secret_line,
                                                      std::optional<std::string> target = std::nullopt) {
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  auto started = Engine::start(cfg);
  if (!started) return std::unexpected(started.error());
  RelayedEngine out;
  out.engine = std::move(*started);
  out.relay = std::make_unique<Child>(
      std::vector<std::string>{"wsl-relay", "--listen", "127.0.0.1:0", "--target",
                               target.value_or(out.engine->endpoint().socket.string())},
      std::vector<std::string>{}, out.engine->dir());
  out.relay->write_in(secret_line);
  const std::string ready = out.relay->line();
  std::smatch m;
  if (!std::regex_match(ready, m, std::regex(R"(ready port=(\d+)\n)"))) {
    return std::unexpected("no ready line: " + ready + out.relay->err());
  }
  out.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  return out;
}

// A client that passed the handshake, or -1.
int handshaken(std::uint16_t port, std::string_view secret) {
  const int fd = connect_port(port);
  if (fd < 0) return -1;
  hs::SocketStream s(fd);
  if (!hs::client_side(s, secret, port, hs::Clock::now() + 5s, hs::random_nonce)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The Python client speaks the handshake with its own HMAC, then WebSocket and
// MCP to the engine through the relay.
TEST(WslRelay, IndependentClientReachesTheEngine) {
  auto r = start_relay("  s3cret line \r\n");
  ASSERT_TRUE(r) << r.error();
  const std::string cmd = fmt::format("python3 {} --port {} --secret 's3cret line' --token '{}' 2>&1",
                                      VANTORY_WSL_CLIENT, r->port, r->engine->token());
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"({"step": "websocket", "first": "welcome", "second": "pong"})"), std::string::npos) << out;
  // The engine's refusal of a token that is not the agent's, or of an agent it does not know.
  EXPECT_TRUE(out.find(R"({"step": "mcp", "status": 401, "body": "{\"error\":\"unauthorized\"}"})") != std::string::npos ||
              out.find(R"({"step": "mcp", "status": 404, "body": "{\"error\":\"unknownAgent\"}"})") != std::string::npos)
      << out;
  EXPECT_EQ(r->relay->err(), "");

  // With a client relaying, closing standard input still ends the relay with 0.
  const int open = handshaken(r->port, "s3cret line");
  ASSERT_GE(open, 0);
  r->relay->close_in();
  EXPECT_EQ(r->relay->wait(), 0);
  ::close(open);
}

TEST(WslRelay, RefusedHandshakes) {
  auto r = start_relay("k\n");
  ASSERT_TRUE(r) << r.error();
  const std::uint16_t port = r->port;
  const std::string refused = "INFO corrald.wsl_relay.refused reason=";

  // Version 1: refused before any nonce is read.
  int fd = connect_port(port);
  ASSERT_EQ(::send(fd, "VYRL\x01", 5, 0), 5);
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  EXPECT_TRUE(r->relay->await_err(refused + "version")) << r->relay->err();

  // A proof with the relay's own label, or bound to another port: mac.
  struct Case {
    std::string_view label;
    std::uint16_t port;
  } cases[] = {{hs::kRelayToAppLabel, port}, {hs::kAppToRelayLabel, static_cast<std::uint16_t>(port + 1)}};
  for (const auto& c : cases) {
    fd = connect_port(port);
    hs::Nonce cn{};
    cn.fill(7);
    std::string hello = "VYRL\x02" + std::string(cn.begin(), cn.end());
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), 37);
    char challenge[69];
    ASSERT_EQ(::recv(fd, challenge, sizeof challenge, MSG_WAITALL), 69);
    hs::Nonce rn{};
    std::memcpy(rn.data(), challenge + 5, 32);
    const hs::Tag t = hs::proof("k", c.label, c.port, cn, rn);
    ASSERT_EQ(::send(fd, t.data(), t.size(), 0), 32);
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(r->relay->await_err(refused + "mac", 2)) << r->relay->err();

  // Sixteen silent clients fill the handshake slots: the seventeenth is busy at
  // once; the sixteen time out 5 s after they were accepted; then a client
  // gets through again and reaches the engine.
  std::vector<int> silent;
  const auto start = Clock::now();
  for (int i = 0; i < 16; ++i) {
    // A hello answered by a challenge shows the relay accepted the client and
    // holds its slot while it waits for the proof.
    silent.push_back(connect_port(port));
    const std::string hello = "VYRL\x02" + std::string(32, 'n');
    ASSERT_EQ(::send(silent.back(), hello.data(), hello.size(), 0), 37);
    char challenge[69];
    ASSERT_EQ(::recv(silent.back(), challenge, sizeof challenge, MSG_WAITALL), 69);
  }
  fd = connect_port(port);
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  EXPECT_TRUE(r->relay->await_err(refused + "busy", 1, 2s)) << r->relay->err();
  EXPECT_TRUE(r->relay->await_err(refused + "timeout", 16, 10s)) << r->relay->err();
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  for (int s : silent) {
    EXPECT_EQ(read_to_end(s), "");
    ::close(s);
  }
  fd = handshaken(port, "k");
  ASSERT_GE(fd, 0);
  const std::string get = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  EXPECT_TRUE(read_to_end(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
  EXPECT_EQ(r->relay->wait(0ms), std::nullopt);  // still serving
}

// A target that does not exist: the handshake passes, then the connection
// closes without a word.
TEST(WslRelay, MissingTargetClosesQuietly) {
  e2e::ScratchDir dir;
  Child relay({"wsl-relay", "--listen", "127.0.0.1:0", "--target", (dir.path() / "none.sock").string()}, {},
              dir.path());
  relay.write_in("k\n");
  std::smatch m;
  const std::string ready = relay.line();
  ASSERT_TRUE(std::regex_match(ready, m, std::regex(R"(ready port=(\d+)\n)"))) << ready << relay.err();
  const int fd = handshaken(static_cast<std::uint16_t>(std::stoi(m[1])), "k");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  relay.close_in();
  EXPECT_EQ(relay.wait(), 0);
  EXPECT_EQ(relay.err(), "");
}

}  // namespace

}  // namespace e2e_subcommands_test
