// The engine against the real Codex CLI (`codex app-server`, installed by
// scripts/setup into a cache outside the clone), started through child::spawn
// with a Codex wire inside a network namespace of its own, so it reaches
// nothing outside. Signed out and offline it still answers the hand-shake,
// starts a thread and reads it; a turn needs a server, which the second test
// gives it on the namespace's loopback: one that answers every request 401.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/child/child_test_support.hpp"
#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/thread.hpp"
#include "engine/child/ops/commands.hpp"
#include "engine/child/ops/spawn.hpp"
#include "engine/child/queries.hpp"
#include "engine/child/release.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/wire/codex.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCodex = VANTORY_REAL_CODEX;

// The whole JSON of an `event` (a forwarded record carries its own text).
std::optional<json::Value> whole(const protocol::ServerMsg& m) {
  const auto* e = std::get_if<protocol::Event>(&m);
  if (e == nullptr) return std::nullopt;
  if (e->raw) {
    boost::system::error_code ec;
    json::Value v = boost::json::parse(*e->raw, ec);
    if (ec) return std::nullopt;
    return v;
  }
  if (!e->payload) return std::nullopt;
  return *e->payload;
}

const json::Value* member(const json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->as_object().if_contains(key) : nullptr;
}
const json::Value* member(const json::Value& v, std::string_view key) { return member(&v, key); }

std::string text_of(const json::Value* v) { return v != nullptr && v->is_string() ? std::string(v->get_string()) : ""; }

// One run of the CLI through the engine's spawn: the io threads, the child, and
// every message it published. On every way out (a failed assertion returns
// early) the CLI's group is killed while its exit watcher still runs, then the
// io threads stop.
class RealCodex {
 public:
  RealCodex() : home_{"real-codex"}, guard_(io_.get_executor()) {
    std::filesystem::create_directories(codex_home());  // the CLI refuses a CODEX_HOME that is missing
  }
  RealCodex(const RealCodex&) = delete;
  RealCodex& operator=(const RealCodex&) = delete;
  ~RealCodex() {
    if (child) {
      child->reaped->with([&](const bool& reaped) {
        if (!reaped) ::kill(-static_cast<pid_t>(child->pid), SIGKILL);
      });
      if (!threads_.empty()) testing_support::eventually([&] { return child->reaped->copy(); }, 10s);
    }
    log_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path codex_home() const { return home_.path() / ".codex"; }

  // Spawns `prefix` + the CLI's app-server with a Codex wire holding `config`
  // (no model: the CLI picks its own); HOME and CODEX_HOME stay in the test's
  // directory.
  ::testing::AssertionResult spawn(std::vector<std::string> prefix, json::Value config) {
    child::SpawnRequest request;
    request.agent_id = "real-codex-1";
    request.argv = std::move(prefix);
    request.argv.push_back(kCodex);
    request.argv.push_back("app-server");
    request.cwd = home().string();
    request.env = {{"HOME", home().string()}, {"CODEX_HOME", codex_home().string()}};
    protocol::CodexWireSpawn wire;
    wire.approval_policy = "never";
    wire.sandbox = "read-only";
    wire.cwd = home().string();
    wire.config = std::move(config);
    request.wire = std::move(wire);
    auto spawned = child::spawn(io_, std::move(request), child::ChildConfig{});
    if (!spawned) return ::testing::AssertionFailure() << spawned.error().chain();
    child = *spawned;
    thread = std::get<child::Codex>(child->driver).thread;
    log_.emplace(*child->events);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    return ::testing::AssertionSuccess();
  }

  // Every message up to the first of kind T.
  template <class T>
  std::optional<T> until(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = next(deadline);
      if (!m) break;
      if (const T* t = std::get_if<T>(&*m)) return *t;
    }
    return std::nullopt;
  }

  // The JSON of the first `event` that satisfies `pred`.
  std::optional<json::Value> event(const std::function<bool(const json::Value&)>& pred,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = next(deadline);
      if (!m) break;
      if (auto v = whole(*m); v && pred(*v)) return v;
    }
    return std::nullopt;
  }

  // What the CLI's group got published, in order.
  std::vector<protocol::ServerMsg> seen;

  child::ChildPtr child;
  child::CodexThreadPtr thread;

  ::testing::AssertionResult release() {
    const auto pid = child->pid;
    auto outcome = boost::asio::co_spawn(io_, child::release_task(child, child::SweepOptions{}), boost::asio::use_future);
    if (outcome.wait_for(30s) != std::future_status::ready) return ::testing::AssertionFailure() << "release hangs";
    if (outcome.get() != child::ReleaseOutcome::confirmed) return ::testing::AssertionFailure() << "release unconfirmed";
    if (!testing_support::eventually([&] { return !testing_support::running(pid); }, 10s)) {
      return ::testing::AssertionFailure() << "the CLI still runs after its release";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::optional<protocol::ServerMsg> next(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = log_->next(left);
    if (m) seen.push_back(*m);
    return m;
  }

  testing_support::TempDir home_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::optional<child_test::EventLog> log_;
};

bool can_make_namespaces() { return std::system("unshare -n true >/dev/null 2>&1") == 0; }

// The shell wrapper of the real Claude test: a new network namespace with its
// loopback up, the CLI exec'd in place (the child's pid is the CLI's).
std::vector<std::string> own_namespace() {
  return {"unshare", "-n", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$0\" \"$@\""};
}

TEST(RealCodex, HandshakeAThreadWithoutAModelAndAHistoryReadBeforeTheFirstTurn) {
  if (::access(kCodex, X_OK) != 0) GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex;
  if (!can_make_namespaces()) GTEST_SKIP() << "no network namespace can be made here";

  testing_support::LogCapture log;
  testing_support::ChildReaper reaper;  // goes last: ends whatever is left below the test
  RealCodex run;
  ASSERT_TRUE(run.spawn(own_namespace(), json::Value(nullptr)));

  // The hand-shake: the version gate passed on the CLI's own user agent, and
  // the thread started without a model.
  const auto session = run.until<protocol::Session>(60s);
  ASSERT_TRUE(session.has_value()) << "no session; log:\n"
                                   << testing::PrintToString(log.events());
  EXPECT_FALSE(session->session_id.empty());
  const auto spawned = run.until<protocol::Spawned>(10s);
  ASSERT_TRUE(spawned.has_value());
  EXPECT_EQ(spawned->pid, run.child->pid);
  EXPECT_FALSE(spawned->resumed);
  EXPECT_FALSE(spawned->reused);
  EXPECT_EQ(child::session_id(*run.child), session->session_id);
  EXPECT_TRUE(child::is_running(run.thread->phase_watch.get()));
  const auto handshake = log.matching("corrald.codex_handshake ");
  ASSERT_EQ(handshake.size(), 1u) << testing::PrintToString(log.events());
  EXPECT_NE(handshake[0].find(" version=0.169.0"), std::string::npos) << handshake[0];

  const auto started = run.event(
      [](const json::Value& v) { return text_of(member(v, "method")) == "vantory/sessionStarted"; }, 10s);
  ASSERT_TRUE(started.has_value());
  const json::Value* result = member(*started, "params");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(text_of(member(member(*result, "thread"), "id")), session->session_id);
  EXPECT_FALSE(text_of(member(*result, "model")).empty()) << "the CLI named no model of its own";
  ASSERT_NE(run.child->init_record->copy(), nullptr);

  // Before a first turn the CLI cannot list a thread's turns: asked directly,
  // its answer is forwarded as it came.
  const std::string thread_id = session->session_id;
  ASSERT_EQ(child::push_stdin_line_unbudgeted(run.child->stdin_queue, wire::codex::thread_read("real-read-1", thread_id)),
            child::PushOutcome::Sent);
  const auto refused =
      run.event([](const json::Value& v) { return text_of(member(v, "id")) == "real-read-1"; }, 20s);
  ASSERT_TRUE(refused.has_value()) << "no answer to thread/read";
  const json::Value* error = member(*refused, "error");
  ASSERT_NE(error, nullptr) << boost::json::serialize(*refused);
  ASSERT_NE(member(*error, "code"), nullptr) << boost::json::serialize(*refused);
  EXPECT_EQ(boost::json::serialize(*member(*error, "code")), "-32601");
  EXPECT_EQ(text_of(member(*error, "message")), "list_turns is not supported yet");

  // Through the driver's history read, the same answer is an empty history.
  const std::string read_id = child::codex_next_request_id(*run.thread);
  child::HistoryReadSender sender{std::nullopt};
  child::HistoryReadReceiver outcome = sender.subscribe();
  run.thread->state.with([&](child::CodexState& s) { s.thread_reads.emplace(read_id, std::move(sender)); });
  ASSERT_EQ(child::push_stdin_line_unbudgeted(run.child->stdin_queue, wire::codex::thread_read(read_id, thread_id)),
            child::PushOutcome::Sent);
  ASSERT_TRUE(testing_support::eventually([&] { return outcome.get().has_value() || outcome.closed(); }, 20s));
  const auto got = outcome.get();
  ASSERT_TRUE(got.has_value()) << "the history read was closed without an answer";
  const auto* items = std::get_if<child::HistoryItems>(&*got);
  ASSERT_NE(items, nullptr);
  EXPECT_TRUE(items->items.empty());
  EXPECT_EQ(items->mode, "inline");

  // The CLI speaks without a "jsonrpc" member; only the engine's own
  // notifications carry one.
  for (const protocol::ServerMsg& m : run.seen) {
    const auto v = whole(m);
    if (!v || text_of(member(*v, "method")).starts_with("vantory/")) continue;
    EXPECT_EQ(member(*v, "jsonrpc"), nullptr) << boost::json::serialize(*v);
  }
  for (const protocol::ServerMsg& m : run.seen) {
    if (const auto* e = std::get_if<protocol::Error>(&m)) ADD_FAILURE() << e->code << ": " << e->message;
  }

  ASSERT_TRUE(run.release());
}

// A network namespace made by one thread of the test (namespaces belong to
// threads), with an HTTP server on its loopback that reads each request whole
// and answers it "401 Unauthorized". A child joins the namespace with nsenter.
class UnauthorizedServer {
 public:
  UnauthorizedServer() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    std::promise<std::string> ready;  // empty, or why there is no server
    auto up = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    problem_ = up.get();
  }
  UnauthorizedServer(const UnauthorizedServer&) = delete;
  UnauthorizedServer& operator=(const UnauthorizedServer&) = delete;
  ~UnauthorizedServer() {
    const char x = 'x';
    (void)!::write(stop_[1], &x, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  const std::string& problem() const { return problem_; }
  std::uint16_t port() const { return port_; }
  std::string netns() const { return "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid_) + "/ns/net"; }
  int requests() const { return requests_.load(); }

 private:
  void run(std::promise<std::string>& ready) {
    if (::unshare(CLONE_NEWNET) != 0) return ready.set_value(std::string("unshare: ") + std::strerror(errno));
    tid_ = ::gettid();
    // The new namespace's loopback starts down.
    const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctl < 0) return ready.set_value(std::string("socket: ") + std::strerror(errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
    const int up_errno = errno;
    ::close(ctl);
    if (!up) return ready.set_value(std::string("lo up: ") + std::strerror(up_errno));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return ready.set_value(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int listen_errno = errno;
      ::close(listener);
      return ready.set_value(std::string("listen: ") + std::strerror(listen_errno));
    }
    port_ = ntohs(addr.sin_port);
    ready.set_value("");
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (read_request(conn)) {
        ++requests_;
        constexpr std::string_view reply =
            "HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json\r\ncontent-length: 2\r\n"
            "connection: close\r\n\r\n{}";
        (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
    }
    ::close(listener);
  }

  // Reads one request: its head, then the body its content-length or chunked
  // encoding gives (an answer written before the client is done sending may
  // reach it as a reset instead). False when the client goes quiet or away.
  bool read_request(int conn) {
    std::string in;
    const auto more = [&] {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      char buf[16384];
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return false;
    }
    std::string head = in.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t body = head_end + 4;
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      while (in.find("\r\n0\r\n\r\n", body - 2) == std::string::npos) {
        if (!more()) return false;
      }
      return true;
    }
    std::size_t length = 0;
    if (const std::size_t at = head.find("content-length:"); at != std::string::npos) {
      length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    while (in.size() < body + length) {
      if (!more()) return false;
    }
    return true;
  }

  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::string problem_;
  pid_t tid_ = 0;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
};

TEST(RealCodex, AFirstTurnAgainstAServerThatAnswers401EndsFailed) {
  if (::access(kCodex, X_OK) != 0) GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex;
  if (!can_make_namespaces() || std::system("nsenter --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no network namespace can be made or entered here";
  }
  testing_support::LogCapture log;
  testing_support::ChildReaper reaper;  // goes last: ends whatever is left below the test
  UnauthorizedServer server;            // outlives the CLI
  if (!server.problem().empty()) GTEST_SKIP() << "no network namespace of the test's own: " << server.problem();
  RealCodex run;
  json::Object config;
  config["openai_base_url"] = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  ASSERT_TRUE(run.spawn({"nsenter", "--net=" + server.netns(), "--"}, json::Value(std::move(config))));
  ASSERT_TRUE(run.until<protocol::Spawned>(60s).has_value()) << testing::PrintToString(log.events());

  const auto asked = std::chrono::steady_clock::now();
  const auto sent = child::user_message(*run.child, json::Value("hi"), "conn:1", std::nullopt);
  ASSERT_TRUE(sent.has_value()) << child::display_text(sent.error());
  // The CLI retries a few times (over a WebSocket, then plain HTTPS) before it
  // gives the turn up: about 13 s here.
  const auto completed =
      run.event([](const json::Value& v) { return text_of(member(v, "method")) == "turn/completed"; }, 60s);
  ASSERT_TRUE(completed.has_value()) << "the turn never ended; the server saw " << server.requests() << " requests";
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
  const json::Value* turn = member(member(*completed, "params"), "turn");
  ASSERT_NE(turn, nullptr) << boost::json::serialize(*completed);
  EXPECT_EQ(text_of(member(*turn, "status")), "failed") << boost::json::serialize(*completed);
  const json::Value* error = member(*turn, "error");
  ASSERT_NE(error, nullptr) << boost::json::serialize(*completed);
  EXPECT_NE(text_of(member(*error, "message")).find("unexpected status 401 Unauthorized"), std::string::npos)
      << boost::json::serialize(*error);
  EXPECT_GT(server.requests(), 0);
  EXPECT_LT(took, 60s);
  // turn/started opened the child's turn and turn/completed closed it.
  EXPECT_FALSE(run.child->turn->copy().has_value()) << "the completed turn still counts as open";
  const bool turn_started = std::any_of(run.seen.begin(), run.seen.end(), [](const protocol::ServerMsg& m) {
    const auto v = whole(m);
    return v && text_of(member(*v, "method")) == "turn/started";
  });
  EXPECT_TRUE(turn_started);
  const auto state = run.thread->state.with([](child::CodexState& s) { return std::pair(s.turn_active, s.turn_id); });
  EXPECT_FALSE(state.first);
  EXPECT_FALSE(state.second.has_value());

  ASSERT_TRUE(run.release());
}

}  // namespace
