// A message from the web interface to an agent, through the application's
// whole send road, against a bare Beast client, in one run:
//
// BM_gui_send: `gui_send_in` over the plug-in's own send host (the plug-in's
// AppState with its workspace on disk, the local engine client linked to the
// real corrald, its link and "corrald-io" thread, the real frame effects)
// until the fake claude of the agent has logged the line. The message goes
// round 50 agents, each with a fake claude of its own spawned through the
// engine client; targets are locked and activity stamped by a warm-up send
// to each, so every measured send is a steady one.
//
// BM_beast_send: the same envelopes (the userMessage with its id and the
// ping that follows it) encoded and written by a bare synchronous Beast
// WebSocket to the same engine and children (spawned by a third connection
// that keeps reading what the engine sends for them), until the line is
// logged; the pong is read afterwards so that the socket never backs up.
//
// Both run with 1 KiB and 1 MiB messages and report messages per second
// (items_per_second) and p50_us and p99_us of each message.
//
// The engine is the corrald of this build tree unless VANTORY_CORRALD_BIN
// names another; the fake claude is the build tree's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/session_send/send_road.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "bench/relay_fixtures.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "json/value.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "tests/e2e/harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using relay_bench::BareWs;
using relay_bench::Clock;
using relay_bench::kWait;
constexpr auto sb_skip = relay_bench::skip;

// The envelope's bytes (empty when it cannot be written), never copied.
std::string sb_envelope(std::optional<std::string_view> agent, const protocol::ClientMsg& msg) {
  auto text = protocol::encode_client_envelope(2, agent, msg);
  return text ? std::move(*text) : std::string();
}

constexpr std::size_t kSbAgents = 50;

double sb_percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void sb_report(benchmark::State& state, const std::vector<double>& us, std::size_t bytes,
               std::size_t per_iteration = 1) {
  double sum = 0;
  for (const double u : us) sum += u;
  state.counters["mean_us"] = us.empty() ? 0 : sum / static_cast<double>(us.size());
  state.counters["p50_us"] = sb_percentile(us, 0.50);
  state.counters["p99_us"] = sb_percentile(us, 0.99);
  const auto items = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_iteration);
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(items * static_cast<std::int64_t>(bytes));
}

std::string sb_agent(std::size_t n) {
  return "a" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

// The line's end marks it: found only once the whole line is in the record.
std::string sb_needle(std::size_t i) { return "#bench-" + std::to_string(i) + "."; }

// The text of a message of `bytes` characters ending in the needle of `i`,
// in quotes (the JSON text the page sends) and without them.
class SbText {
 public:
  explicit SbText(std::size_t bytes) : quoted_("\"" + std::string(bytes, 'x') + "\"") {}
  const std::string& quoted(std::size_t i) {
    const std::string needle = sb_needle(i);
    const auto end = quoted_.end() - 1;
    std::fill(end - static_cast<std::ptrdiff_t>(std::min(quoted_.size() - 2, kTail)), end, 'x');
    std::copy(needle.begin(), needle.end(), end - static_cast<std::ptrdiff_t>(needle.size()));
    return quoted_;
  }
  std::string_view body(std::size_t i) {
    const std::string& q = quoted(i);
    return std::string_view(q).substr(1, q.size() - 2);
  }

 private:
  static constexpr std::size_t kTail = 32;
  std::string quoted_;
};

// Follows a growing file for a needle: reads what was added since the last
// look and searches it (with the few bytes before it), never the whole file.
class SbTail {
 public:
  explicit SbTail(fs::path path) : path_(std::move(path)) {}
  SbTail(SbTail&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), read_(other.read_),
        carry_(std::move(other.carry_)) {}
  SbTail(const SbTail&) = delete;
  SbTail& operator=(const SbTail&) = delete;
  SbTail& operator=(SbTail&&) = delete;
  ~SbTail() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool wait_for(std::string_view needle) {
    const auto deadline = Clock::now() + kWait;
    while (!poll(needle)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
  }

  // One look at what was added: true when the needle is in it.
  bool poll(std::string_view needle) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    for (;;) {
      const ssize_t n = ::pread(fd_, chunk_.data(), chunk_.size(), static_cast<off_t>(read_));
      if (n <= 0) return false;
      read_ += static_cast<std::size_t>(n);
      carry_.append(chunk_.data(), static_cast<std::size_t>(n));
      if (const auto at = carry_.find(needle); at != std::string::npos) {
        carry_.erase(0, at + needle.size());
        return true;
      }
      if (carry_.size() > kCarry) carry_.erase(0, carry_.size() - kCarry);
    }
  }

 private:
  static constexpr std::size_t kCarry = 64;  // longer than any needle
  fs::path path_;
  int fd_ = -1;
  std::size_t read_ = 0;
  std::string carry_;
  std::vector<char> chunk_ = std::vector<char>(std::size_t{256} << 10);
};

protocol::Spawn sb_spawn(const e2e::Engine& e, const fs::path& record) {
  protocol::Spawn s;
  s.argv = {VANTORY_FAKE_CLAUDE, "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json",
            "--replay-user-messages"};
  fs::create_directories(e.dir() / "work");
  s.cwd = (e.dir() / "work").string();
  s.env["HOME"] = (e.dir() / "home").string();
  s.env["FAKE_CLAUDE_RECORD"] = record.string();
  s.env["FAKE_CLAUDE_REPLY"] = "ok";
  s.wire = protocol::ClaudeStreamJson{};
  return s;
}

fs::path sb_record(const e2e::Engine& e, std::size_t n) { return e.dir() / (sb_agent(n) + ".record"); }

// The recording application without its records: a page would take the
// events, and 1 MiB echoes kept for thousands of sends only fill memory.
class SbApp final : public testing_support::RecordingApp {
 public:
  api::Result<> emit(std::string_view, std::optional<std::string_view>) override { return {}; }
  api::Result<> emit_to(std::string_view, std::string_view, std::optional<std::string_view>) override { return {}; }
};

// The engine services of the plug-in's local client: the token, the build
// facts and the application's real frame effects.
class SbServices final : public cc::EngineServices {
 public:
  SbServices(std::string token, std::shared_ptr<cc::EffectsApp> app) : token_(std::move(token)), app_(std::move(app)) {}
  std::expected<std::string, std::string> load_token() override { return token_; }
  cc::LocalBuildFacts local_build() override {
    return cc::LocalBuildFacts{std::nullopt, std::nullopt, cc::app_build_number(), false};
  }
  std::unique_ptr<cc::FrameEffects> frame_effects(const cc::ClientPtr&, std::chrono::nanoseconds decode) override {
    return std::make_unique<cc::AppFrameEffects>(app_, decode);
  }

 private:
  std::string token_;
  std::shared_ptr<cc::EffectsApp> app_;
};

bool sb_eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kWait;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The engine on the local client's slot port, in the caller's network
// namespace, with room for every agent's child.
struct SbEngine {
  std::unique_ptr<e2e::Engine> engine;
  e2e::Endpoint endpoint{cc::kSlotPortA, {}};

  std::optional<std::string> start() {
    e2e::EngineConfig cfg;
    cfg.listen = e2e::EngineConfig::Listen::none;
    cfg.args = {"--port", std::to_string(cc::kSlotPortA)};
    cfg.env = {{"VANTORY_MAX_CLAUDE_PROCS", std::to_string(2 * kSbAgents)}};
    auto launched = e2e::Engine::launch(cfg);
    if (!launched) return "corrald did not start: " + launched.error();
    engine = std::move(*launched);
    if (!sb_eventually([&] {
          auto r = e2e::http_get(endpoint, "/health", std::chrono::milliseconds(1000));
          return r && r->status == 200;
        })) {
      return "corrald not ready: " + engine->stderr_text();
    }
    return std::nullopt;
  }
};

// Runs the body in a network namespace of its own (the local client's
// fixed port is free there).
void sb_in_netns(benchmark::State& state, void (*body)(benchmark::State&)) {
  if (auto refused = testing_support::in_own_netns([&] { body(state); })) sb_skip(state, *refused);
}

// The plug-in's state in a HOME of its own, its workspace of 50 locked GUI
// agents on disk and in memory, its local client linked to the engine.
struct SbGui {
  testing_support::OwnHome home;
  SbApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::unique_ptr<cc::Supervision> supervision;

  SbGui() { app.manage(state); }
  ~SbGui() {
    if (supervision) supervision->stop();
  }

  std::optional<std::string> start(const e2e::Engine& engine, std::uint16_t port) {
    workspace::Workspace ws;
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = (engine.dir() / "work").string();
    for (std::size_t n = 0; n < kSbAgents; ++n) {
      workspace::Agent a;
      a.id = sb_agent(n);
      a.label = a.id;
      a.kind = workspace::AgentKind::claude;
      a.ui_mode = workspace::UiMode::gui;
      a.permission_mode = "auto";
      a.target_locked = true;
      p.agents.push_back(std::move(a));
    }
    ws.projects.push_back(std::move(p));
    const fs::path file = state->workspace_file();
    fs::create_directories(file.parent_path());
    auto text = workspace_codec::encode(ws);
    if (!text) return "encode the workspace: " + text.error();
    std::ofstream(file) << *text;
    *state->store().workspace.lock() = std::move(ws);

    const cc::ClientPtr& client = state->local_client();
    client->port.set(port);
    supervision = std::make_unique<cc::Supervision>(
        client, std::make_shared<SbServices>(engine.token(), state->client_handle()));
    if (!sb_eventually([&] { return client->is_ready(); })) return "the local client did not become ready";
    for (std::size_t n = 0; n < kSbAgents; ++n) {
      const std::string agent = sb_agent(n);
      if (auto sent = cc::send_spawn_frame(client, agent, protocol::ClientMsg{sb_spawn(engine, sb_record(engine, n))},
                                           cc::kBypassFalse);
          !sent) {
        return "spawn " + agent + ": " + sent.error();
      }
    }
    for (std::size_t n = 0; n < kSbAgents; ++n) {
      if (!sb_eventually([&] { return client->child_live_here(sb_agent(n)); })) return "a child never went live";
    }
    return std::nullopt;
  }
};

void sb_gui_send(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  SbEngine e;
  if (auto failed = e.start()) return sb_skip(state, *failed);
  const e2e::Engine* engine = e.engine.get();
  SbGui gui;
  if (auto failed = gui.start(*engine, e.endpoint.port)) return sb_skip(state, *failed + ": " + engine->stderr_text());
  auto store = store::Store::for_app(*gui.state, gui.state->store());
  if (!store) return sb_skip(state, "the store: " + store.error().text());
  std::vector<SbTail> tails;
  for (std::size_t n = 0; n < kSbAgents; ++n) tails.emplace_back(sb_record(*engine, n));
  SbText text(bytes);
  const auto send = [&](std::size_t i) {
    gui::JsonArg content{text.quoted(i)};
    return gui::send_in_app(*gui.state, *store, sb_agent(i % kSbAgents), std::move(content), "m" + std::to_string(i));
  };
  std::size_t i = 0;
  // The warm-up: each child started, and its agent's activity stamped.
  for (; i < kSbAgents; ++i) {
    if (auto sent = send(i); !sent) return sb_skip(state, "warm-up send: " + sent.error());
    if (!tails[i % kSbAgents].wait_for(sb_needle(i))) return sb_skip(state, "a child never logged its first line");
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    gui::JsonArg content{text.quoted(i)};
    std::string id = "m" + std::to_string(i);
    const std::string agent = sb_agent(i % kSbAgents);
    const auto t0 = Clock::now();
    if (auto sent = gui::send_in_app(*gui.state, *store, agent, std::move(content), std::move(id)); !sent) {
      return sb_skip(state, "send: " + sent.error());
    }
    if (!tails[i % kSbAgents].wait_for(sb_needle(i))) return sb_skip(state, "a line was lost");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++i;
  }
  sb_report(state, us, bytes);
}
void BM_gui_send(benchmark::State& state) { sb_in_netns(state, sb_gui_send); }
BENCHMARK(BM_gui_send)->Name("BM_gui_send/1KiB")->Arg(1024)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_gui_send)->Name("BM_gui_send/1MiB")->Arg(1 << 20)->UseRealTime()->Iterations(200);

// The connection that spawns the children and keeps reading what the engine
// sends for them, so that the measured connection only sends.
class SbSpawner {
 public:
  std::optional<std::string> start(const e2e::Engine& engine, const e2e::Endpoint& endpoint) {
    auto ws = e2e::WsClient::connect(endpoint, engine.token());
    if (!ws) return "connect";
    ws_.emplace(std::move(*ws));
    if (!ws_->hello()) return "hello";
    for (std::size_t n = 0; n < kSbAgents; ++n) {
      auto spawn = protocol::encode_client_envelope(2, sb_agent(n), sb_spawn(engine, sb_record(engine, n)));
      if (!spawn || !ws_->send_text(*spawn)) return "spawn";
    }
    std::size_t spawned = 0;
    while (spawned < kSbAgents) {
      if (!ws_->read_until([](std::string_view t) { return t.find("\"spawned\"") != std::string_view::npos; })) {
        return "spawned";
      }
      ++spawned;
    }
    reader_ = std::thread([this] {
      while (!done_.load() && ws_->is_open()) (void)ws_->read_text(std::chrono::milliseconds(200));
    });
    return std::nullopt;
  }
  ~SbSpawner() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::optional<e2e::WsClient> ws_;
  std::thread reader_;
  std::atomic<bool> done_{false};
};

protocol::ClientMsg sb_message(std::string_view text, std::size_t i) {
  protocol::UserMessage m;
  m.content = json::Value(json::String(text));
  m.message_id = "m" + std::to_string(i);
  return protocol::ClientMsg{std::move(m)};
}

// Reads until the pong of the last ping.
bool sb_drain_pong(BareWs& ws) {
  for (;;) {
    auto text = ws.read();
    if (!text) return false;
    if (text->find("\"pong\"") != std::string::npos) return true;
  }
}

void sb_beast_send(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  SbEngine e;
  if (auto failed = e.start()) return sb_skip(state, *failed);
  const e2e::Engine* engine = e.engine.get();
  BareWs ws;
  if (!ws.open(e.endpoint.port, engine->token())) return sb_skip(state, "connect failed");
  // One frame per message, as the engine client writes them.
  ws.ws.auto_fragment(false);
  if (!ws.send(sb_envelope(std::nullopt, cc::main_hello())) || !ws.read()) return sb_skip(state, "hello");
  SbSpawner spawner;
  if (auto failed = spawner.start(*engine, e.endpoint)) return sb_skip(state, "the spawns failed: " + *failed);
  std::vector<SbTail> tails;
  for (std::size_t n = 0; n < kSbAgents; ++n) tails.emplace_back(sb_record(*engine, n));
  SbText text(bytes);
  const auto send = [&](std::size_t i) {
    const std::string agent = sb_agent(i % kSbAgents);
    return ws.send(sb_envelope(agent, sb_message(text.body(i), i))) && ws.send(sb_envelope(agent, protocol::Ping{}));
  };
  std::size_t i = 0;
  for (; i < kSbAgents; ++i) {
    if (!send(i) || !tails[i % kSbAgents].wait_for(sb_needle(i)) || !sb_drain_pong(ws)) {
      return sb_skip(state, "a child never logged its first line");
    }
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    (void)text.body(i);
    const auto t0 = Clock::now();
    // Encoded inside the measure, as the road encodes inside the send.
    if (!send(i)) return sb_skip(state, "send failed");
    if (!tails[i % kSbAgents].wait_for(sb_needle(i))) return sb_skip(state, "a line was lost");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!sb_drain_pong(ws)) return sb_skip(state, "no pong");
    ++i;
  }
  sb_report(state, us, bytes);
}
void BM_beast_send(benchmark::State& state) { sb_in_netns(state, sb_beast_send); }
BENCHMARK(BM_beast_send)->Name("BM_beast_send/1KiB")->Arg(1024)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_beast_send)->Name("BM_beast_send/1MiB")->Arg(1 << 20)->UseRealTime()->Iterations(200);

// Rounds of work on threads of their own: start() lets each worker do its
// part of the next round, wait() returns once all of them did (false when
// one failed).
class SbRounds {
 public:
  using Work = std::function<bool(std::size_t worker, std::size_t round)>;
  explicit SbRounds(std::size_t workers, Work work) : work_(std::move(work)) {
    for (std::size_t w = 0; w < workers; ++w) {
      threads_.emplace_back([this, w] {
        std::size_t seen = 0;
        for (;;) {
          std::size_t round = 0;
          {
            std::unique_lock lock(mutex_);
            start_cv_.wait(lock, [&] { return stop_ || started_ > seen; });
            if (stop_) return;
            round = started_ - 1;
            seen = started_;
          }
          const bool ok = work_(w, round);
          bool last = false;
          {
            std::lock_guard lock(mutex_);
            failed_ = failed_ || !ok;
            last = ++done_ == threads_.size();
          }
          if (last) done_cv_.notify_one();
        }
      });
    }
  }
  ~SbRounds() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    start_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void start() {
    {
      std::lock_guard lock(mutex_);
      done_ = 0;
      ++started_;
    }
    start_cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return done_ == threads_.size(); });
    return !failed_;
  }

 private:
  Work work_;
  std::mutex mutex_;  // guards the counts and flags below
  std::condition_variable start_cv_;  // the workers wait for a round
  std::condition_variable done_cv_;   // wait() waits for its end
  std::size_t started_ = 0;
  std::size_t done_ = 0;
  bool failed_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Watches every agent's record at once for the line of its message in
// `round`; each line's time counts from `t0`.
bool sb_watch_round(std::vector<SbTail>& tails, std::size_t round, Clock::time_point t0, std::vector<double>& us) {
  std::vector<bool> seen(tails.size(), false);
  std::size_t left = tails.size();
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    for (std::size_t w = 0; w < tails.size(); ++w) {
      if (seen[w] || !tails[w].poll(sb_needle(round * tails.size() + w))) continue;
      seen[w] = true;
      --left;
      us[w] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    if (left == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// One message to every agent at once, each sent from a thread of its own (as
// the page's sends run on the blocking pool), until every child has logged
// its line; each message's time counts from the start of its round.
void sb_gui_burst(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  SbEngine e;
  if (auto failed = e.start()) return sb_skip(state, *failed);
  const e2e::Engine* engine = e.engine.get();
  SbGui gui;
  if (auto failed = gui.start(*engine, e.endpoint.port)) return sb_skip(state, *failed + ": " + engine->stderr_text());
  auto store = store::Store::for_app(*gui.state, gui.state->store());
  if (!store) return sb_skip(state, "the store: " + store.error().text());
  std::vector<SbTail> tails;
  std::vector<SbText> texts;
  std::vector<gui::JsonArg> contents(kSbAgents);
  std::vector<double> round_us(kSbAgents);
  for (std::size_t n = 0; n < kSbAgents; ++n) {
    tails.emplace_back(sb_record(*engine, n));
    texts.emplace_back(bytes);
  }
  SbRounds rounds(kSbAgents, [&](std::size_t w, std::size_t r) {
    const std::size_t i = r * kSbAgents + w;
    auto sent = gui::send_in_app(*gui.state, *store, sb_agent(w), std::move(contents[w]), "m" + std::to_string(i));
    return sent.has_value();
  });
  const auto round_trip = [&](std::size_t r) {
    const auto t0 = Clock::now();
    rounds.start();
    const bool logged = sb_watch_round(tails, r, t0, round_us);
    return rounds.wait() && logged;
  };
  std::size_t round = 0;
  const auto prepare = [&] {
    for (std::size_t w = 0; w < kSbAgents; ++w) contents[w] = gui::JsonArg{texts[w].quoted(round * kSbAgents + w)};
  };
  // The warm-up round: each child started, and its agent's activity stamped.
  prepare();
  if (!round_trip(round)) return sb_skip(state, "the warm-up round failed");
  ++round;
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    if (!round_trip(round)) return sb_skip(state, "a send failed or a line was lost");
    us.insert(us.end(), round_us.begin(), round_us.end());
    ++round;
  }
  sb_report(state, us, bytes, kSbAgents);
}
void BM_gui_send_burst(benchmark::State& state) { sb_in_netns(state, sb_gui_burst); }
BENCHMARK(BM_gui_send_burst)->Name("BM_gui_send_burst/1KiB")->Arg(1024)->UseRealTime()->Iterations(100);
BENCHMARK(BM_gui_send_burst)->Name("BM_gui_send_burst/1MiB")->Arg(1 << 20)->UseRealTime()->Iterations(10);

// The same rounds written back to back on the one bare connection, each
// message with its ping; the lines are watched all at once.
void sb_beast_burst(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  SbEngine e;
  if (auto failed = e.start()) return sb_skip(state, *failed);
  const e2e::Engine* engine = e.engine.get();
  BareWs ws;
  if (!ws.open(e.endpoint.port, engine->token())) return sb_skip(state, "connect failed");
  // One frame per message, as the engine client writes them.
  ws.ws.auto_fragment(false);
  if (!ws.send(sb_envelope(std::nullopt, cc::main_hello())) || !ws.read()) return sb_skip(state, "hello");
  SbSpawner spawner;
  if (auto failed = spawner.start(*engine, e.endpoint)) return sb_skip(state, "the spawns failed: " + *failed);
  std::vector<SbTail> tails;
  std::vector<SbText> texts;
  for (std::size_t n = 0; n < kSbAgents; ++n) {
    tails.emplace_back(sb_record(*engine, n));
    texts.emplace_back(bytes);
  }
  std::vector<double> round_us(kSbAgents);
  const auto round_trip = [&](std::size_t round) {
    for (std::size_t w = 0; w < kSbAgents; ++w) (void)texts[w].body(round * kSbAgents + w);
    const auto t0 = Clock::now();
    for (std::size_t w = 0; w < kSbAgents; ++w) {
      const std::size_t i = round * kSbAgents + w;
      const std::string agent = sb_agent(w);
      if (!ws.send(sb_envelope(agent, sb_message(texts[w].body(i), i))) ||
          !ws.send(sb_envelope(agent, protocol::Ping{}))) {
        return false;
      }
    }
    if (!sb_watch_round(tails, round, t0, round_us)) return false;
    for (std::size_t w = 0; w < kSbAgents; ++w) {
      if (!sb_drain_pong(ws)) return false;
    }
    return true;
  };
  std::size_t round = 0;
  if (!round_trip(round++)) return sb_skip(state, "the warm-up round failed");
  std::vector<double> us;
  for (auto _ : state) {
    if (!round_trip(round++)) return sb_skip(state, "a send failed or a line was lost");
    us.insert(us.end(), round_us.begin(), round_us.end());
  }
  sb_report(state, us, bytes, kSbAgents);
}
void BM_beast_send_burst(benchmark::State& state) { sb_in_netns(state, sb_beast_burst); }
BENCHMARK(BM_beast_send_burst)->Name("BM_beast_send_burst/1KiB")->Arg(1024)->UseRealTime()->Iterations(100);
BENCHMARK(BM_beast_send_burst)->Name("BM_beast_send_burst/1MiB")->Arg(1 << 20)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
