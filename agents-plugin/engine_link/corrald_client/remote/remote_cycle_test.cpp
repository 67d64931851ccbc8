// The remote cycle with this machine as the host: a corrald on a unix socket
// under a temporary base root, its token handed back by the test's ensure,
// reached through a relay that stands in for the SSH forward.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/effects/effects_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/remote/remote_cycle.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace remote_cycle_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
namespace fs = std::filesystem;

// Gives a listening or a connected stream socket at `path`, which the caller must close, or -1
// with the descriptor already closed. Binding creates the socket file, and closing the descriptor
// does not remove it.
int rct_unix(const std::string& path, bool listen_on) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path holds, so the zeroed last byte still ends the path.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  const int rc = listen_on ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                           : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 || (listen_on && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts on `local` and pumps every connection to `remote`, both ways.
class RctRelay {
 public:
  // A failed bind, for example because a file already sits at `local`, starts no thread and shows
  // only through ok().
  RctRelay(std::string local, std::string remote) : remote_(std::move(remote)) {
    listen_fd_ = rct_unix(local, true);
    if (listen_fd_ >= 0) accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. stop_ is set first so that woken threads see it, and the shutdown wakes the
  // blocked accept4. The descriptor is closed only after the accept thread has ended, so its
  // number cannot be reused under that thread. After that join pumps_ can no longer grow, and
  // joining the pumps under mutex_ cannot deadlock because pump() never takes it.
  ~RctRelay() {
    stop_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (auto& t : pumps_) t.join();
  }
  bool ok() const { return listen_fd_ >= 0; }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      // The remote side is dialled only after the accept, so a test connection to `local` succeeds
      // even when nobody listens on `remote`; such a client is just closed again and the loop goes
      // on.
      const int r = rct_unix(remote_, false);
      if (r < 0) {
        ::close(c);
        continue;
      }
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, c, r] { pump(c, r); });
    }
  }
  // Owns both descriptors and closes them on the way out. End of file or an error on either side
  // ends both directions, which is how an engine that goes away becomes a lost link for the
  // client.
  void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    while (!stop_) {
      // The 100 ms limit lets an idle pump notice stop_ without any traffic.
      if (::poll(fds, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // sends the remaining 25536 from offset 40000. `1 - i` picks the opposite side.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }
  std::string remote_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mutex_;  // guards pumps_
  std::vector<std::thread> pumps_;
};

// Plays the outside of the cycle. It records the ensure and control_op calls in order, so that a
// test can compare the whole sequence, and keeps at most one relay as the forward.
class RctSide : public cc::RemoteSide {
 public:
  // In the two failing modes control_op still reports success but binds nothing, so only
  // repair_forward's own test connection can find out.
  enum class Forward { works, first_fails, never };
  RctSide(std::string base_root, std::string token) : base_root_(std::move(base_root)), token_(std::move(token)) {}

  std::expected<workspace::Workspace, std::string> reload_workspace() override {
    workspace::Workspace ws;
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_base_root = base_root_;
    ws.hosts.push_back(h);
    return ws;
  }
  std::expected<std::optional<cc::HostConn>, std::string> host_conn(const workspace::Host& host) override {
    if (!ssh) return std::optional<cc::HostConn>();
    return std::optional<cc::HostConn>(cc::HostConn{host.id, "box", "/nonexistent/cm", host.remote_base_root});
  }
  std::expected<cc::RemoteEnsured, std::string> ensure(const workspace::Host&, const cc::HostConn&) override {
    record("ensure");
    if (during_ensure) during_ensure();
    return cc::RemoteEnsured{token_};
  }
  std::expected<void, std::string> control_op(const cc::HostConn&, std::string_view op, const std::string& local,
                                              const std::string& remote) override {
    // record() locks mutex_ itself, so it has to run before the lock below; std::mutex is not
    // recursive.
    record(std::string(op));
    std::lock_guard lock(mutex_);
    if (op == "cancel") {
      // Ends the relay and its threads but leaves its socket file on disk; a later bind at the
      // same path needs that file removed first.
      relay_.reset();
      return {};
    }
    ++forwards_;
    // With first_fails the first forward makes forwards_ 1 and starts no relay; the second makes
    // it 2 and does.
    if (mode == Forward::never || (mode == Forward::first_fails && forwards_ == 1)) return {};
    relay_ = std::make_unique<RctRelay>(local, remote);
    if (!relay_->ok()) return std::unexpected(std::string("relay bind failed"));
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void drop_relay() {
    std::lock_guard lock(mutex_);
    relay_.reset();
  }

  bool ssh = true;
  Forward mode = Forward::works;
  // Runs inside ensure(), on the cycle's thread, after the call is recorded.
  std::function<void()> during_ensure;

 private:
  void record(std::string c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::string base_root_;
  std::string token_;
  std::mutex mutex_;  // guards calls_, relay_, forwards_
  std::vector<std::string> calls_;
  std::unique_ptr<RctRelay> relay_;
  int forwards_ = 0;
};

// A real engine on a unix socket plus a client and side that share its token. Members are
// destroyed in reverse order, so the side with its relay goes before the engine, and the temporary
// directory goes last. When the engine does not start, the constructor returns early with the
// later members null, hence the check of `engine` at the start of each use.
struct RctHost {
  testing_support::TempDir base{"fx-rc"};
  std::unique_ptr<e2e::Engine> engine;
  std::string local_socket;
  std::shared_ptr<fx_test::TestEffectsApp> app = std::make_shared<fx_test::TestEffectsApp>(false);
  std::shared_ptr<sv_test::TestServices> services;
  cc::ClientPtr client;
  std::unique_ptr<RctSide> side;

  RctHost() {
    fs::create_directories(base.path() / "runtime");
    e2e::EngineConfig cfg;
    cfg.listen = e2e::EngineConfig::Listen::socket;
    cfg.socket_path = base.path() / "runtime" / "corrald.sock";
    auto started = e2e::Engine::start(cfg);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    engine = std::move(*started);
    // The "cm" directory is not created here; repair_forward has to make it.
    local_socket = (base.path() / "cm" / "fwd.sock").string();
    services = std::make_shared<sv_test::TestServices>(engine->token());
    client = cc::CorraldClient::create(cc::Endpoint::remote("h1", local_socket), cc::ClientRole::Primary, app);
    side = std::make_unique<RctSide>(base.path().string(), engine->token());
  }
};

TEST(RemoteCycle, StaleSocketReplacedLinkServedAndLostUploadsReported) {
  RctHost h;
  ASSERT_TRUE(h.engine);
  // A socket file nobody listens on.
  fs::create_directories(fs::path(h.local_socket).parent_path());
  // Binding and then closing leaves a socket file that refuses connections, the case in which
  // repair_forward removes the file before its first forward.
  const int stale = rct_unix(h.local_socket, true);
  ASSERT_GE(stale, 0);
  ::close(stale);
  ASSERT_TRUE(fs::exists(h.local_socket));

  cc::CycleResult result;
  // remote_cycle blocks while the link is served, so it runs on a thread of its own while the test
  // watches the client.
  std::thread cycle([&] { result = cc::remote_cycle(h.client, *h.side, *h.services); });
  ASSERT_TRUE(testing_support::eventually([&] { return h.client->is_ready(); }, e2e::kWait));
  // A single forward and no cancel: clearing the stale file beforehand does not count as the
  // repair.
  EXPECT_EQ(h.side->calls(), (std::vector<std::string>{"ensure", "forward"}));
  // Added only once the link is up, so that the end of this link is what reports it.
  h.client->owed_uploads->with([](std::vector<cc::OwedUpload>& v) { v.push_back({"a1", "u1"}); });
  h.engine.reset();  // the host's engine goes away: the link ends
  cycle.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(h.app->emitted_with("gui:uploads-lost"),
            std::vector<std::string>{R"(gui:uploads-lost {"agentId":"a1","uploadIds":["u1"]})"});
  h.side->drop_relay();
}

TEST(RemoteCycle, ForwardRepairedOnceOrFailed) {
  for (const auto mode : {RctSide::Forward::first_fails, RctSide::Forward::never}) {
    RctHost h;
    ASSERT_TRUE(h.engine);
    h.side->mode = mode;
    testing_support::LogCapture log;
    if (mode == RctSide::Forward::never) {
      // This mode fails before any link is served, so the call returns and needs no thread.
      const auto result = cc::remote_cycle(h.client, *h.side, *h.services);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().reason, "forwardFailed");
      EXPECT_EQ(result.error().error, "corrald socket forward does not connect after one repair");
      EXPECT_TRUE(log.matching("corrald.forward_repaired").empty());
      // The first forward does not connect, then come the cancel, the second forward and a last
      // failed test; there is no third attempt.
      EXPECT_EQ(h.side->calls(), (std::vector<std::string>{"ensure", "forward", "cancel", "forward"}));
      continue;
    }
    cc::CycleResult result;
    std::thread cycle([&] { result = cc::remote_cycle(h.client, *h.side, *h.services); });
    ASSERT_TRUE(testing_support::eventually([&] { return h.client->is_ready(); }, e2e::kWait));
    EXPECT_EQ(log.matching("WARN corrald.forward_repaired host=h1").size(), 1u);
    EXPECT_EQ(h.side->calls(), (std::vector<std::string>{"ensure", "forward", "cancel", "forward"}));
    // A stop while the link is served ends the cycle as a success, not as a failure.
    h.client->stop();
    cycle.join();
    EXPECT_TRUE(result);
    h.side->drop_relay();
  }
}

TEST(RemoteCycle, StopDuringEnsureAndHostsWithoutSsh) {
  {
    RctHost h;
    ASSERT_TRUE(h.engine);
    // The stop lands while the ensure is running, so the check right after it returns success
    // before repair_forward has created a directory or a socket.
    h.side->during_ensure = [&] { h.client->stop(); };
    EXPECT_TRUE(cc::remote_cycle(h.client, *h.side, *h.services));
    EXPECT_EQ(h.side->calls(), std::vector<std::string>{"ensure"}) << "no forward after a stop";
    EXPECT_FALSE(fs::exists(h.local_socket));
  }
  {
    RctHost h;
    ASSERT_TRUE(h.engine);
    h.side->ssh = false;
    const auto result = cc::remote_cycle(h.client, *h.side, *h.services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, "launchFailed");
    EXPECT_EQ(result.error().error, "remote corrald requires SSH transport");
    // host_conn is asked before the ensure, so a host without SSH fails with no call recorded.
    EXPECT_TRUE(h.side->calls().empty()) << "nothing runs on the host";
  }
  {
    RctHost h;
    ASSERT_TRUE(h.engine);
    // The side's workspace holds only "h1", so the lookup of "h2" fails before the connection
    // facts are asked for.
    auto other = cc::CorraldClient::create(cc::Endpoint::remote("h2", h.local_socket));
    const auto result = cc::remote_cycle(other, *h.side, *h.services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, "remote host record unavailable");
  }
}

}  // namespace

}  // namespace remote_cycle_test
