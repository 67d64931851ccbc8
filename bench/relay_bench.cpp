// Fan-out of one agent's output to ten subscribed WebSocket connections.
//
// BM_relay_10_subscribers: the real corrald runs the fake claude, which
// answers every turn with kRecords stream_event records of 1 KiB written as
// fast as it can, followed by a permission prompt; ten connections
// subscribed to the agent read what the engine relays. One iteration is the
// records of one turn, ended for a client by the prompt, which the engine
// never drops (the turn's other records it may drop for a slow client); the
// prompt is then answered. records_per_second counts the records delivered
// to each of the ten (the sum over the clients, divided by ten), so it
// equals the fake's output rate when nothing is dropped; `dropped` counts
// what slow clients lost.
//
// BM_relay_raw, the baseline: the same fake, in the same mode, on a pipe
// read by a plain Boost.Beast WebSocket server in this process that writes
// each line as one text message to the same ten clients.
//
// BM_idle_agents_rss: the engine's resident memory with kIdleAgents spawned
// agents whose fakes wait for input.
//
// The engine is the corrald of this build tree unless VANTORY_CORRALD_BIN
// names another; the fake is the fake_claude of this build tree.
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "tests/e2e/harness.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 10;
constexpr std::uint64_t kRecords = 20'000;  // per turn
constexpr std::uint64_t kRecordBytes = 1024;
constexpr int kIdleAgents = 200;
// A client that hears nothing for this long gives up the run.
constexpr std::chrono::seconds kQuiet{30};

// SkipWithError keeps the pointer: the text must outlive the run.
void skip(benchmark::State& state, std::string why) {
  static thread_local std::string text;
  text = std::move(why);
  state.SkipWithError(text.c_str());
}

std::vector<std::string> fake_argv() {
  return {VANTORY_FAKE_CLAUDE, "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json"};
}

// The type of the record a message carries, looked for near its start
// (the records' padding holds no quotes).
bool carries(std::string_view frame, std::string_view tag) {
  return frame.substr(0, 160).find(tag) != std::string_view::npos;
}
constexpr std::string_view kStreamTag = R"("type":"stream_event")";
constexpr std::string_view kPromptTag = R"("subtype":"can_use_tool")";

// The request id of a prompt record (or of the event that carries one).
std::string request_id_of(std::string_view frame) {
  constexpr std::string_view key = R"("request_id":")";
  const std::size_t at = frame.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  return std::string(frame.substr(from, frame.find('"', from) - from));
}

// The allowing answer to a prompt of the fake, as the fake reads it.
std::string allow_record(std::string_view request_id) {
  return fmt::format(R"({{"type":"control_response","response":{{"subtype":"success","request_id":"{}","response":)"
                     R"({{"behavior":"allow","updatedInput":{{"command":"ls","description":"List files"}}}}}}}})",
                     request_id);
}

// ---- the ten readers --------------------------------------------------------------

// One subscribed connection, read on a thread of its own with plain
// synchronous Beast calls. Every message that carries a stream_event record
// is counted; the prompt ends a turn.
class Reader {
 public:
  using Stream = websocket::stream<asio::ip::tcp::socket>;

  explicit Reader(Stream ws) : ws_(std::move(ws)), fd_(ws_.next_layer().native_handle()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { stop(); }

  void start(std::atomic<std::uint64_t>& turns, std::string& prompt, std::mutex& m, std::condition_variable& cv) {
    thread_ = std::thread([this, &turns, &prompt, &m, &cv] {
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) break;
        const std::string_view frame(static_cast<const char*>(buf.data().data()), buf.size());
        if (carries(frame, kStreamTag)) {
          records_.fetch_add(1, std::memory_order_relaxed);
        } else if (frame.find(kPromptTag) != std::string_view::npos) {
          {
            std::lock_guard lock(m);
            prompt = request_id_of(frame);
            turns.fetch_add(1);
          }
          cv.notify_all();
        }
      }
      failed_ = true;
      cv.notify_all();
    });
  }

  // Ends the reading thread: its blocked read returns once the socket is shut down.
  void stop() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t records() const { return records_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  Stream ws_;
  int fd_;  // ws_'s socket, shut down from another thread by stop()
  std::thread thread_;
  std::atomic<std::uint64_t> records_{0};
  std::atomic<bool> failed_{false};
};

// A synchronous WebSocket client connection to 127.0.0.1:`port` whose reads
// give up after kQuiet without a byte.
std::optional<Reader::Stream> connect_stream(asio::io_context& io, std::uint16_t port, std::optional<std::string> token,
                                             std::string& error) {
  beast::error_code ec;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) {
    error = "connect: " + ec.message();
    return std::nullopt;
  }
  timeval quiet{static_cast<time_t>(kQuiet.count()), 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  Reader::Stream ws(std::move(sock));
  if (token) {
    ws.set_option(websocket::stream_base::decorator([auth = "Bearer " + *token](websocket::request_type& req) {
      req.set(beast::http::field::authorization, auth);
    }));
  }
  ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws", ec);
  if (ec) {
    error = "handshake: " + ec.message();
    return std::nullopt;
  }
  ws.text(true);
  return ws;
}

// The ten readers and the count of turns they finished between them.
class Readers {
 public:
  void add(std::unique_ptr<Reader> r) { readers_.push_back(std::move(r)); }
  void start() {
    for (auto& r : readers_) r->start(turns_, prompt_, m_, cv_);
  }
  // Waits until every reader has finished `turns` turns in all; false when
  // one fails or all stay quiet for kQuiet.
  bool wait_turns(std::uint64_t turns) {
    std::unique_lock lock(m_);
    for (;;) {
      if (turns_.load() >= turns * readers_.size()) return true;
      for (const auto& r : readers_)
        if (r->failed()) return false;
      if (cv_.wait_for(lock, kQuiet) == std::cv_status::timeout && turns_.load() < turns * readers_.size())
        return false;
    }
  }
  // The request id of the last prompt a reader saw.
  std::string prompt() {
    std::lock_guard lock(m_);
    return prompt_;
  }
  std::uint64_t records() const {
    std::uint64_t n = 0;
    for (const auto& r : readers_) n += r->records();
    return n;
  }
  void stop() {
    for (auto& r : readers_) r->stop();
  }

 private:
  std::vector<std::unique_ptr<Reader>> readers_;
  std::atomic<std::uint64_t> turns_{0};
  std::string prompt_;  // guarded by m_
  std::mutex m_;
  std::condition_variable cv_;
};

void report(benchmark::State& state, const Readers& readers, double seconds) {
  const double delivered = static_cast<double>(readers.records()) / kClients;
  const double written = static_cast<double>(state.iterations() * kRecords);
  state.counters["records_per_second"] = benchmark::Counter(delivered / seconds);
  state.counters["dropped"] = benchmark::Counter(written * kClients - static_cast<double>(readers.records()));
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered * kRecordBytes * kClients));
}

// ---- the engine -------------------------------------------------------------------

std::string spawn_msg(const e2e::Engine& e, const std::vector<std::pair<std::string, std::string>>& env) {
  std::string args;
  for (const std::string& a : fake_argv()) args += fmt::format("{}\"{}\"", args.empty() ? "" : ",", a);
  std::string vars = fmt::format(R"("HOME":"{}")", (e.dir() / "home").string());
  for (const auto& [k, v] : env) vars += fmt::format(R"(,"{}":"{}")", k, v);
  return fmt::format(R"({{"type":"spawn","argv":[{}],"cwd":"{}","env":{{{}}},"wire":{{"kind":"claudeStreamJson"}}}})",
                     args, e.dir().string(), vars);
}

// Reads from `ws` until a message holding `needle` comes; false on error.
bool await_text(e2e::WsClient& ws, std::string_view needle, std::string& error) {
  for (;;) {
    auto t = ws.read_text(e2e::Millis{60000});
    if (!t) {
      error = t.error();
      return false;
    }
    if (t->find(needle) != std::string::npos) return true;
    if (t->find(R"("type":"error")") != std::string::npos) {
      error = *t;
      return false;
    }
  }
}

void BM_relay_10_subscribers(benchmark::State& state) {
  auto engine = e2e::Engine::start({});
  if (!engine) return skip(state, "corrald did not start: " + engine.error());
  e2e::Engine& e = **engine;
  auto control = e2e::WsClient::connect(e.endpoint(), e.token());
  if (!control) return skip(state, "connect: " + control.error());
  std::string error;
  if (auto w = control->hello(); !w) return skip(state, "hello: " + w.error());
  control->send_envelope(spawn_msg(e, {{"FAKE_CLAUDE_TURN_FLOOD", std::to_string(kRecords)},
                                       {"FAKE_CLAUDE_FLOOD_BYTES", std::to_string(kRecordBytes)},
                                       {"FAKE_CLAUDE_PERMISSION", "1"},
                                       {"FAKE_CLAUDE_REPLY", "ok"}}),
                         "a1");
  if (!await_text(*control, R"("type":"spawned")", error)) return skip(state, "spawn: " + error);

  asio::io_context io;
  Readers readers;
  for (int i = 0; i < kClients; ++i) {
    auto ws = connect_stream(io, e.endpoint().port, e.token(), error);
    if (!ws) return skip(state, error);
    // Subscribed once the replay's turn state has come.
    ws->write(asio::buffer(std::string_view(R"({"v":2,"msg":{"type":"hello","protocolVersion":2}})")));
    ws->write(asio::buffer(std::string_view(R"({"v":2,"agentId":"a1","msg":{"type":"subscribe"}})")));
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      beast::error_code ec;
      ws->read(buf, ec);
      if (ec) return skip(state, "subscribe: " + ec.message());
      if (beast::buffers_to_string(buf.data()).find(R"("type":"turnIdle")") != std::string::npos) break;
    }
    readers.add(std::make_unique<Reader>(std::move(*ws)));
  }
  readers.start();

  const std::string turn = R"({"type":"userMessage","content":"go"})";
  std::uint64_t turns = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (auto w = control->send_envelope(turn, "a1"); !w) return skip(state, "userMessage: " + w.error());
    if (!readers.wait_turns(++turns)) {
      readers.stop();
      return skip(state, "the subscribers did not see the turn's prompt");
    }
    const std::string answer =
        fmt::format(R"({{"type":"controlResponse","payload":{}}})", allow_record(readers.prompt()));
    if (auto w = control->send_envelope(answer, "a1"); !w) return skip(state, "controlResponse: " + w.error());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  readers.stop();
  report(state, readers, seconds);
}
BENCHMARK(BM_relay_10_subscribers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));

// ---- the baseline -----------------------------------------------------------------

// A child with its stdin and stdout on pipes.
struct Piped {
  pid_t pid = -1;
  int in = -1;   // the child's stdin, for writing
  int out = -1;  // the child's stdout, for reading
};

std::optional<Piped> start_piped(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : extra) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Piped p;
  const int rc = ::posix_spawn(&p.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  p.in = in[1];
  p.out = out[0];
  return p;
}

using Batch = std::shared_ptr<const std::vector<std::string>>;

// One served connection on a strand of its own: batches of messages wait in
// a queue and are written one message at a time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(websocket::stream<asio::ip::tcp::socket> ws) : ws_(std::move(ws)) { ws_.text(true); }

  // Safe from any thread.
  void send(Batch batch) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), batch = std::move(batch)]() mutable {
      self->queue_.push_back(std::move(batch));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

 private:
  void write_next() {
    const std::string& msg = (*queue_.front())[next_];
    ws_.async_write(asio::buffer(msg), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (++self->next_ == self->queue_.front()->size()) {
        self->queue_.pop_front();
        self->next_ = 0;
      }
      if (!self->queue_.empty()) self->write_next();
    });
  }

  websocket::stream<asio::ip::tcp::socket> ws_;  // its executor is the session's strand
  std::deque<Batch> queue_;
  std::size_t next_ = 0;  // the message of queue_.front() written next
};

// Accepts kClients connections, then relays every line of `out` to all of
// them: the shape of Beast's multi-threaded chat server, on as many threads
// as the engine runs its connections on.
class RawServer {
 public:
  explicit RawServer(int out) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), pipe_(io_, out) {}
  ~RawServer() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void run() {
    asio::co_spawn(io_, serve(), [](std::exception_ptr) {});
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
  }

 private:
  asio::awaitable<void> serve() {
    for (int i = 0; i < kClients; ++i) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(asio::ip::tcp::no_delay(true));
      websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
      auto [hec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      sessions_.push_back(std::make_shared<Session>(std::move(ws)));
    }
    // Each read's complete lines go to every session as one batch.
    std::string pending;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      pending.append(buf.data(), n);
      auto lines = std::make_shared<std::vector<std::string>>();
      std::size_t from = 0;
      for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', from)) {
        lines->emplace_back(pending, from, nl - from);
        from = nl + 1;
      }
      pending.erase(0, from);
      if (lines->empty()) continue;
      const Batch batch = std::move(lines);
      for (auto& s : sessions_) s->send(batch);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::posix::stream_descriptor pipe_;
  std::vector<std::shared_ptr<Session>> sessions_;  // written by serve() only
  std::vector<std::thread> threads_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BM_relay_raw(benchmark::State& state) {
  auto fake = start_piped(fake_argv(), {"FAKE_CLAUDE_TURN_FLOOD=" + std::to_string(kRecords),
                                        "FAKE_CLAUDE_FLOOD_BYTES=" + std::to_string(kRecordBytes),
                                        "FAKE_CLAUDE_PERMISSION=1", "FAKE_CLAUDE_REPLY=ok"});
  if (!fake) return skip(state, "the fake did not start");
  std::string error;
  {
    RawServer server(fake->out);
    server.run();
    asio::io_context io;
    Readers readers;
    for (int i = 0; i < kClients; ++i) {
      auto ws = connect_stream(io, server.port(), std::nullopt, error);
      if (!ws) break;
      readers.add(std::make_unique<Reader>(std::move(*ws)));
    }
    if (error.empty()) {
      readers.start();
      const std::string turn = R"({"type":"user","message":{"role":"user","content":"go"}})"
                               "\n";
      std::uint64_t turns = 0;
      const auto start = Clock::now();
      for (auto _ : state) {
        if (!write_all(fake->in, turn)) {
          error = "the fake's stdin is closed";
          break;
        }
        if (!readers.wait_turns(++turns)) {
          error = "the clients did not see the turn's prompt";
          break;
        }
        if (!write_all(fake->in, allow_record(readers.prompt()) + "\n")) {
          error = "the fake's stdin is closed";
          break;
        }
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      readers.stop();
      if (error.empty()) report(state, readers, seconds);
    }
  }
  ::close(fake->in);
  int status = 0;
  while (::waitpid(fake->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!error.empty()) skip(state, error);
}
BENCHMARK(BM_relay_raw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));

// ---- resident memory --------------------------------------------------------------

// VmRSS of `pid` in KiB; 0 when unreadable.
std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void BM_idle_agents_rss(benchmark::State& state) {
  e2e::EngineConfig cfg;
  cfg.env = {{"VANTORY_MAX_CLAUDE_PROCS", std::to_string(kIdleAgents + 10)}, {"VANTORY_MIN_MEM_FREE_PCT", "0"}};
  auto engine = e2e::Engine::start(cfg);
  if (!engine) return skip(state, "corrald did not start: " + engine.error());
  e2e::Engine& e = **engine;
  auto control = e2e::WsClient::connect(e.endpoint(), e.token());
  if (!control) return skip(state, "connect: " + control.error());
  if (auto w = control->hello(); !w) return skip(state, "hello: " + w.error());
  const std::uint64_t before = resident_kib(e.process().pid());
  std::string error;
  const std::string spawn = spawn_msg(e, {});
  for (int i = 0; i < kIdleAgents; ++i) {
    control->send_envelope(spawn, fmt::format("idle-{}", i));
    if (!await_text(*control, R"("type":"spawned")", error)) return skip(state, fmt::format("spawn {}: {}", i, error));
  }
  std::uint64_t rss = 0;
  for (auto _ : state) {
    // Settled: the children's start-up output has been read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss = resident_kib(e.process().pid());
  }
  state.counters["agents"] = kIdleAgents;
  state.counters["engine_rss_before_kib"] = static_cast<double>(before);
  state.counters["engine_rss_kib"] = static_cast<double>(rss);
  state.counters["per_agent_kib"] = static_cast<double>(rss - std::min(rss, before)) / kIdleAgents;
  control->send_envelope(R"({"type":"retireNow"})");
  (void)e.wait_exit(e2e::Millis{60000});
}
BENCHMARK(BM_idle_agents_rss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
