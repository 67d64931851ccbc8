// The version-1 migration of a large codec-written workspace file into a store
// document, encoded to the store file's bytes in memory, against Boost.JSON's
// parse and serialize of the same text.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <string>

#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/hlc.hpp"

namespace {

// Both benchmarks take the same text from workspace_file(), fetched before the timed loop, so the
// cost of building it stays out of the results and their byte rates compare directly. In the
// migration, data runs from text to store document, then the document's stamps advance a clock,
// and the encoder needs both document and clock. The other loop only builds a JSON tree and writes
// it back out.
constexpr std::string_view kEngine = "0123abcd-0000-4000-8000-00000000beef";
constexpr std::uint64_t kNow = 1'750'000'000'000;

// 1,000 projects of 10 agents (14 baseline entries and 4 session ids each)
// and 3 tasks, 20 hosts: about 20 MB of the codec's text.
const std::string& workspace_file() {
  // The lambda runs once, on the first call. The text then lives until the process exits, so the
  // returned reference stays valid for every caller.
  static const std::string text = [] {
    workspace::Workspace ws;
    ws.schema_version = 1;
    for (int p = 0; p < 1000; ++p) {
      workspace::Project& project = ws.projects.emplace_back();
      project.id = fmt::format("project-{:04}", p);
      project.name = fmt::format("Project {}", p);
      project.path = fmt::format("/home/user/src/project-{:04}", p);
      project.created_at = 1700000000 + p;
      project.identity = workspace::ProjectIdentity{workspace::DeviceNumber::captured(66306),
                                                    static_cast<std::uint64_t>(100000 + p), "0123abcd",
                                                    1700000000123456789ull, {}};
      for (int a = 0; a < 10; ++a) {
        workspace::Agent& agent = project.agents.emplace_back();
        // Padding keeps the id in UUID shape and unique per project and agent: p = 12, a = 3 gives
        // 3f2a0012-7a55-4c1e-9d3b-000000000003.
        agent.id = fmt::format("3f2a{:04}-7a55-4c1e-9d3b-{:012}", p, a);
        agent.label = fmt::format("Agent {} of {}", a, p);
        agent.created_at = 1700001000 + a;
        agent.clone_path = fmt::format("/home/user/.vantory/clones/{}", agent.id);
        agent.port_slot = static_cast<std::uint32_t>(a);
        // Agents 0, 3, 6 and 9 keep the default order, so the text mixes agents with and without
        // one set.
        if (a % 3 != 0) agent.order = a;
        agent.important = a == 7;
        // The remainder keeps the reference within host-00 to host-19, the ids created further
        // down; project 27 points at host-07.
        if (a == 9) agent.host_id = fmt::format("host-{:02}", p % 20);
        agent.last_active_at = 1700002000 + a;
        // The suffix 4 follows the history's 0 to 3, so the current session is not repeated in its
        // own history.
        agent.claude_session_id = fmt::format("session-{}-{}-4", p, a);
        for (int s = 0; s < 4; ++s) agent.session_history.push_back(fmt::format("session-{}-{}-{}", p, a, s));
        // Since f is part of the name, the 14 keys are distinct: f = 13 gives
        // src/module_01/component_13.tsx. The unsigned product wraps modulo 2^64, which is well
        // defined.
        for (int f = 0; f < 14; ++f) {
          agent.baseline_fingerprint[fmt::format("src/module_{:02}/component_{:02}.tsx", f / 10, f)] =
              0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(f + a + p);
        }
        agent.extra["futureAgentKey"] = json::Value(fmt::format("kept-{}", a));
      }
      for (int t = 0; t < 3; ++t) {
        workspace::Task& task = project.tasks.emplace_back();
        task.id = fmt::format("task-{}-{}", p, t);
        task.title = fmt::format("Task {} of project {}", t, p);
        task.details = "Some details about what needs doing.";
        task.project_id = project.id;
        task.created_at = 1700003000 + t;
      }
    }
    for (int h = 0; h < 20; ++h) {
      workspace::Host& host = ws.hosts.emplace_back();
      host.id = fmt::format("host-{:02}", h);
      host.alias = fmt::format("user@box-{:02}", h);
      host.label = fmt::format("Box {}", h);
      host.created_at = 1700004000 + h;
      host.os = "linux";
      host.remote_claude_path = "/usr/local/bin/claude";
    }
    auto out = workspace_codec::encode(ws);
    return out ? *out : std::string();
  }();
  return text;
}

void BM_migrate_v1(benchmark::State& state) {
  const std::string& text = workspace_file();
  // The key must equal a project path produced by workspace_file(); this one matches p = 1, and
  // the other 999 projects have no entry.
  const store::migrate::GitIdentities identities = {
      {"/home/user/src/project-0001", {.origin_url = "git@example.com:u/p1.git", .root_commit = "abc"}}};
  for (auto _ : state) {
    auto doc = store::migrate::migrate_v1(text, identities, kEngine, kNow, false);
    if (!doc) {
      state.SkipWithError(std::string(store::migrate::reason_word(doc.error())).c_str());
      return;
    }
    // A new clock for each iteration keeps one round's stamps from carrying over into the next.
    store::hlc::Clock clock{std::nullopt, store::hlc::node_of(kEngine)};
    for (std::string_view stamp : doc->catalog.stamps()) {
      // A stamp that does not parse is passed over and leaves the clock as it was.
      if (auto parsed = store::hlc::parse_stamp(stamp)) store::hlc::observe(clock, *parsed);
    }
    std::string bytes = store::encode_store_bytes(*doc, clock);
    benchmark::DoNotOptimize(bytes.data());
  }
  // The rate counts input text, not the encoded bytes, which may differ in size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_migrate_v1)->Unit(benchmark::kMillisecond);

void BM_parse_serialize(benchmark::State& state) {
  const std::string& text = workspace_file();
  // The tree and the output string die at the end of each pass, so freeing them is timed too.
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_serialize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
