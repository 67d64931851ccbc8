// One Claude turn into the real page: 10,000 frames of "gui:event:a1" (the
// recorded turn's stream deltas and records, repeated with fresh message and
// tool ids) emitted through App::emit from the bench thread into web/dist's
// page with agent a1 open, until the page reports them applied and drawn
// (BM_page_events), against the same emits into a page of the bench's own
// whose listener only counts them and reports the same way (BM_emit_only).
//
// The page is brought to "agent open" along its own road: it loads the
// workspace from a stand-in agents plug-in, the bench clicks the agent's
// button, and the plug-in answers the spawn, settle, subscribe and hydrate
// calls. Each iteration first empties the conversation with an empty
// "hydrated" frame (outside the timing), so every batch meets the same page.
// Runs the GTK shell on the main thread and the benchmarks on a thread of
// their own; starts Xvfb and a session bus when no display is set, and skips
// when neither a display nor Xvfb is there.
#include <stdlib.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "brief.hpp"
#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/context/context.hpp"
#include "app/platform/shell.hpp"
#include "kit/login_path.hpp"
#include "testing/display.hpp"

namespace web_bench {
const app_context::AssetTable& pages();
}

namespace {

using namespace std::chrono_literals;

constexpr int kFrames = 10000;
constexpr const char* kAgent = "a1";
constexpr const char* kRealPage = "/index.html?report-applied";
constexpr const char* kCountPage = "/emit_only.html";

// What the pages and the stand-in plug-in have told the bench.
struct Seen {
  std::mutex mutex;  // guards the rest
  std::condition_variable cv;
  long applied = -1;        // the last "page.applied" count of agent a1
  bool count_ready = false; // the counting page listens
  bool observed = false;    // the real page asked gui_observe (its workspace is shown)
  bool hydrated = false;    // the real page's open reached gui_hydrate
  std::string check;        // the last "bench.check" detail
  std::string page_error;   // the first error the page logged
  api::App* app = nullptr;
};

Seen seen;

enum class Shown { Count, Real };
Shown shown = Shown::Count;  // the bench thread's alone

std::vector<std::string> turn_frames;  // the 10,000 payloads of one turn
std::string reset_frame;               // an empty history: the conversation starts afresh

// ---- the frames -------------------------------------------------------------------

std::vector<std::string> recorded_payloads(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    boost::json::value v = boost::json::parse(line);
    const auto& pair = v.as_array();
    if (pair.at(0).as_string() != fmt::format("gui:event:{}", kAgent)) continue;
    out.push_back(boost::json::serialize(pair.at(1)));
  }
  return out;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// turnStarted, the recorded message (text and tool use streamed, its records,
// the tool's result) again and again with ids of its own, the first one's text
// streamed on until the count is reached, then the result and turnIdle.
bool build_frames(std::string& error) {
  const std::string dir = VANTORY_WEB_FIXTURES;
  std::vector<std::string> turn = recorded_payloads(dir + "/stream_cli.jsonl");
  std::vector<std::string> reply = recorded_payloads(dir + "/turn_reply.jsonl");
  // stream_cli: turnStarted, then the message from message_start to the tool result
  if (turn.size() != 16 || turn.front().find("turnStarted") == std::string::npos ||
      turn[1].find("message_start") == std::string::npos) {
    error = "web/test/fixtures/stream_cli.jsonl is not the recorded streamed turn";
    return false;
  }
  std::string result;
  for (const auto& p : reply) {
    if (p.find(R"("type":"result")") != std::string::npos) result = p;
  }
  if (result.empty()) {
    error = "web/test/fixtures/turn_reply.jsonl holds no result record";
    return false;
  }
  const std::vector<std::string> message(turn.begin() + 1, turn.end());
  const std::string& text_delta = turn[3];  // content_block_delta of block 0
  const std::size_t tail = 2;               // the result and turnIdle
  const std::size_t rounds = (kFrames - 1 - tail) / message.size();
  // the first message streams more of its text (the final record replaces it)
  const std::size_t extra = kFrames - 1 - tail - rounds * message.size();
  turn_frames.clear();
  turn_frames.push_back(turn.front());
  for (std::size_t k = 1; k <= rounds; ++k) {
    for (std::size_t i = 0; i < message.size(); ++i) {
      std::string p = message[i];
      replace_all(p, "msg_stream_1", fmt::format("msg_stream_{}", k));
      replace_all(p, "toolu_s1", fmt::format("toolu_s{}", k));
      turn_frames.push_back(std::move(p));
      if (k == 1 && i == 4) turn_frames.insert(turn_frames.end(), extra, text_delta);  // after "the files."
    }
  }
  turn_frames.push_back(result);
  turn_frames.push_back(R"({"type":"turnIdle"})");
  reset_frame = R"({"type":"hydrated","sessionId":"5b0c2f8e-1111-4aaa-9bbb-000000000001","records":[],)"
                R"("windowStart":0,"skipped":0,"elided":0})";
  return turn_frames.size() == kFrames;
}

// ---- talking to the page ------------------------------------------------------------

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = 60s) {
  std::unique_lock lock(seen.mutex);
  return seen.cv.wait_for(lock, limit, [&] { return pred() || !seen.page_error.empty(); }) &&
         seen.page_error.empty();
}

bool evaluate(std::string script) {
  auto window = seen.app->window("main");
  if (!window) return false;
  return seen.app
      ->run_on_main([window, script = std::move(script)] {
        auto* view = static_cast<WebKitWebView*>(window->native_webview().handle);
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      })
      .has_value();
}

std::string failure(const char* what) {
  std::lock_guard lock(seen.mutex);
  return seen.page_error.empty() ? std::string(what) : fmt::format("{}: the page logged {}", what, seen.page_error);
}

// Loads the page the benchmark needs and waits until it listens to a1.
bool show(Shown want, benchmark::State& state) {
  if (shown == want) return true;
  {
    std::lock_guard lock(seen.mutex);
    seen.applied = -1;
    seen.count_ready = seen.observed = seen.hydrated = false;
  }
  const char* url = want == Shown::Real ? kRealPage : kCountPage;
  if (!evaluate(fmt::format("window.location.href = '{}';", url))) {
    state.SkipWithError("run_on_main failed");
    return false;
  }
  if (want == Shown::Count) {
    if (!wait_for([] { return seen.count_ready; })) {
      state.SkipWithError(failure("the counting page did not load within 60 s").c_str());
      return false;
    }
  } else {
    if (!wait_for([] { return seen.observed; })) {
      state.SkipWithError(failure("the page did not load the workspace within 60 s").c_str());
      return false;
    }
    // the agent's button is there once the side is drawn
    evaluate(fmt::format(
        "(function open() {{ const b = document.getElementById('agent-{}'); if (b) b.click(); "
        "else requestAnimationFrame(open); }})();",
        kAgent));
    if (!wait_for([] { return seen.hydrated; })) {
      state.SkipWithError(failure("the page did not open the agent within 60 s").c_str());
      return false;
    }
  }
  shown = want;
  return true;
}

long applied() {
  std::lock_guard lock(seen.mutex);
  return seen.applied;
}

// Emits `frames` and waits until the page has reported `before` + their number.
bool emit_and_wait(const std::vector<std::string>& frames, long before, benchmark::State& state) {
  const std::string event = fmt::format("gui:event:{}", kAgent);
  for (const auto& p : frames) {
    if (!seen.app->emit(event, p)) {
      state.SkipWithError("emit failed");
      return false;
    }
  }
  const long want = before + static_cast<long>(frames.size());
  if (!wait_for([want] { return seen.applied >= want; })) {
    state.SkipWithError(failure(fmt::format("the page did not report {} frames applied within 60 s (last: {})",
                                            frames.size(), applied() - before)
                                    .c_str())
                            .c_str());
    return false;
  }
  if (applied() != want) {
    state.SkipWithError(fmt::format("the page reported {} frames applied of {}", applied() - before, frames.size())
                            .c_str());
    return false;
  }
  return true;
}

void run_turns(benchmark::State& state, Shown page) {
  if (!show(page, state)) return;
  const std::vector<std::string> reset{reset_frame};
  for (auto _ : state) {
    state.PauseTiming();
    long before = applied();
    if (before < 0) before = 0;
    bool ok = emit_and_wait(reset, before, state);
    state.ResumeTiming();
    if (!ok || !emit_and_wait(turn_frames, before + 1, state)) return;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_page_events(benchmark::State& state) {
  run_turns(state, Shown::Real);
  if (state.error_occurred()) return;
  // The page shows the turn: the last message's text and its tool's result.
  {
    std::lock_guard lock(seen.mutex);
    seen.check.clear();
  }
  evaluate(
      "window.vantory.invoke('log_event', {level: 'info', event: 'bench.check', detail: "
      "[document.querySelectorAll('#conversation-rows .entry').length, "
      "document.getElementById('conversation-rows').lastElementChild.previousElementSibling.textContent]"
      ".join(' ')});");
  if (!wait_for([] { return !seen.check.empty(); })) {
    state.SkipWithError(failure("the page did not answer the check").c_str());
    return;
  }
  std::lock_guard lock(seen.mutex);
  if (seen.check.rfind("0 ", 0) == 0 || seen.check.find("Let me look at the files.") == std::string::npos ||
      seen.check.find("file.txt") == std::string::npos) {
    state.SkipWithError(fmt::format("the page does not show the turn's end: {}", seen.check).c_str());
  }
}

void BM_emit_only(benchmark::State& state) { run_turns(state, Shown::Count); }

// Interleaved, so that both meet the same machine.
BENCHMARK(BM_page_events)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_emit_only)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_page_events)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_emit_only)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_page_events)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_emit_only)->Unit(benchmark::kMillisecond)->MinTime(bench_brief::min_time(2.0))->UseRealTime();

// Prints the runs as the console does, then the page's rate against the
// counting page's, run by run and over all.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      rates_[run.run_name.function_name].push_back(it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto& page = rates_["BM_page_events"];
    const auto& count = rates_["BM_emit_only"];
    if (page.empty() || page.size() != count.size()) return;
    double page_sum = 0;
    double count_sum = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
      std::printf("page_events/emit_only, run %zu: %.0f / %.0f frames/s = %.2f\n", i + 1, page[i], count[i],
                  page[i] / count[i]);
      page_sum += page[i];
      count_sum += count[i];
    }
    std::printf("page_events/emit_only over all runs: %.2f (goal: at least 0.40)\n", page_sum / count_sum);
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

// ---- the stand-ins ------------------------------------------------------------------

std::string detail_of(const api::Invocation& call, std::string* level, std::string* event) {
  boost::system::error_code ec;
  auto v = boost::json::parse(call.json() ? *call.json() : "{}", ec);
  if (ec || !v.is_object()) return {};
  const auto& o = v.as_object();
  if (auto* l = o.if_contains("level"); l && l->is_string()) *level = std::string(l->as_string());
  if (auto* e = o.if_contains("event"); e && e->is_string()) *event = std::string(e->as_string());
  if (auto* d = o.if_contains("detail"); d && d->is_string()) return std::string(d->as_string());
  return {};
}

// The shell's own commands the pages call: log_event and shell_reveal_window.
bool shell_invoke(api::Invocation& call) {
  if (call.command == "log_event") {
    std::string level;
    std::string event;
    std::string detail = detail_of(call, &level, &event);
    std::lock_guard lock(seen.mutex);
    const std::string prefix = fmt::format("{} ", kAgent);
    if (event == "page.applied" && detail.rfind(prefix, 0) == 0) {
      seen.applied = std::strtol(detail.c_str() + prefix.size(), nullptr, 10);
    } else if (event == "bench.ready") {
      seen.count_ready = true;
    } else if (event == "bench.check") {
      seen.check = detail.empty() ? "-" : detail;
    } else if (level == "error" || level == "warn") {
      if (seen.page_error.empty()) seen.page_error = fmt::format("{} {}", event, detail);
    } else {
      std::fprintf(stderr, "web_bench: the page logged %s %s\n", event.c_str(), detail.c_str());
    }
    seen.cv.notify_all();
  } else if (call.command == "shell_reveal_window") {
    // animation frames run only in a shown window
    if (auto window = seen.app->window(call.window_label); !window || !window->show()) {
      call.resolver.error("current webview is not a WebviewWindow");
      return true;
    }
  } else {
    return false;
  }
  call.resolver.null();
  return true;
}

// The agents plug-in as far as the page's load and an agent's open need it:
// one project with agent a1, the engine ready, and every open step answered.
api::Plugin agents_plugin() {
  api::Plugin plugin;
  plugin.name = "agents";
  plugin.invoke = [](api::Invocation& call) {
    const std::string& c = call.command;
    if (c == "workspace_load") {
      call.resolver.json(fmt::format(
          R"({{"schemaVersion":2,"projects":[{{"id":"p1","name":"bench","path":"/var/tmp/web-bench","agents":[)"
          R"({{"id":"{}","kind":"claude","label":"Bench agent","createdAt":1765990000000}}],)"
          R"("createdAt":1765990000000}}],"tasks":[]}})",
          kAgent));
    } else if (c == "gui_corrald_status") {
      call.resolver.json(R"({"kind":"ready","daemonVersion":"0.1.0"})");
    } else if (c == "gui_observe" || c == "gui_hydrate") {
      call.resolver.null();
      std::lock_guard lock(seen.mutex);
      (c == "gui_observe" ? seen.observed : seen.hydrated) = true;
      seen.cv.notify_all();
    } else if (c == "gui_spawn" || c == "gui_await_settled" || c == "gui_subscribe" || c == "gui_unsubscribe") {
      call.resolver.null();
    } else {
      call.resolver.error("notBuilt");
    }
    return true;
  };
  return plugin;
}

// The console's options as the library's own reporter takes them from the
// command line: colour on a terminal unless --benchmark_color says otherwise,
// tabular counters with --benchmark_counters_tabular=true.
benchmark::ConsoleReporter::OutputOptions console_options(int argc, char** argv) {
  bool color = ::isatty(STDOUT_FILENO) == 1;
  bool tabular = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_color=")) color = arg.substr(18) != "false" && arg.substr(18) != "no";
    if (arg.starts_with("--benchmark_counters_tabular=")) tabular = arg.substr(29) == "true";
  }
  int options = benchmark::ConsoleReporter::OO_None;
  if (color) options |= benchmark::ConsoleReporter::OO_Color;
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(options);
}

}  // namespace

int main(int argc, char** argv) {
  const auto console = console_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::string error;
  if (!build_frames(error)) {
    std::fprintf(stderr, "web_bench: %s\n", error.c_str());
    return 1;
  }
  // a display of our own when none is set
  std::optional<testing_support::TestDisplay> desktop;
  if (!std::getenv("DISPLAY")) {
    if (!path_env::resolves_on_path("Xvfb") || !path_env::resolves_on_path("dbus-daemon")) {
      std::printf("web_bench: skipped: no DISPLAY, and Xvfb or dbus-daemon is not installed (packages xvfb, dbus-daemon)\n");
      return 0;
    }
    desktop.emplace();
    if (!desktop->ok()) {
      std::fprintf(stderr, "%s\n", desktop->error().c_str());
      return 1;
    }
    desktop->export_to_environment();
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ::setenv("GDK_BACKEND", "x11", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // the window's saved state and the web engine's files go to a folder of the run's own
  std::string home = (std::filesystem::temp_directory_path() / "web-bench-XXXXXX").string();
  if (!::mkdtemp(home.data())) {
    std::perror("web_bench: mkdtemp");
    return 1;
  }
  ::setenv("HOME", home.c_str(), 1);
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(var);

  auto context = app_context::main_window_context(web_bench::pages());
  if (!context) return 101;
  std::thread runner;
  api::Builder builder;
  builder.invoke = shell_invoke;
  builder.plugins.push_back(agents_plugin());
  builder.setup = [&runner, console](api::App& app) {
    seen.app = &app;
    runner = std::thread([&app, console] {
      if (!wait_for([] { return seen.count_ready; })) {
        std::fprintf(stderr, "web_bench: %s\n", failure("the counting page did not load").c_str());
        app.exit(1);
        return;
      }
      RatioReporter reporter(console);
      benchmark::RunSpecifiedBenchmarks(&reporter);
      app.exit(0);
    });
  };
  platform::Options options;
  options.main_url = "emit_only.html";
  int code = platform::run(std::move(builder), **context, options);
  if (runner.joinable()) runner.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return code;
}
