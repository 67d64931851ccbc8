// The launch of a web-interface Claude agent through its harness (command
// line, environment and wire with model, effort, bypass mode, the house rules
// and the browser MCP registration passed with "--mcp-config"), against the
// built base line alone (workspace::launch_argv and launch_env) on the same
// inputs with the house rules text already made.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "agents-plugin/providers/harnesses/harness/claude.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"

namespace {

harness::LaunchInput input() {
  return harness::LaunchInput{.agent_id = "agent-7f3c2a",
                              .project_id = "project-91b0",
                              .model = "sonnet",
                              .effort = "xhigh",
                              .permission_mode = "bypassPermissions",
                              .settings_file = "/home/user/.vantory/agents/agent-7f3c2a/settings.json",
                              .port_base = 4100,
                              .isolated = true,
                              .stream = true,
                              .chrome = true};
}

const harness::McpServer kServer{"http://127.0.0.1:47110/mcp/agent-7f3c2a", "vantory-browser",
                                 "VANTORY_BROWSER_TOKEN"};

void BM_claude_launch(benchmark::State& state) {
  const harness::Harness& claude = harness::claude::instance();
  const harness::LaunchInput in = input();
  std::size_t args = 0;
  for (auto _ : state) {
    harness::LaunchCommand cmd = claude.launch(in);
    auto reg = claude.mcp_registration(kServer, in.permission_mode);
    if (auto* doc = std::get_if<harness::McpDocument>(&reg)) {
      cmd.argv.emplace_back("--mcp-config");
      cmd.argv.push_back(std::move(doc->json));
    }
    args = cmd.argv.size();
    benchmark::DoNotOptimize(cmd);
    benchmark::ClobberMemory();
  }
  state.counters["args"] = static_cast<double>(args);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_claude_launch);

void BM_base_launch_line(benchmark::State& state) {
  const harness::LaunchInput in = input();
  const workspace::LaunchParams params{.model = in.model,
                                       .effort = in.effort,
                                       .permission_mode = in.permission_mode,
                                       .settings_file = in.settings_file,
                                       .resume_session_id = in.resume_session_id,
                                       .continue_latest = in.continue_last,
                                       .engine_driven = in.stream,
                                       .chrome = in.chrome,
                                       .system_prompt = harness::house_rules(in)};
  std::size_t args = 0;
  for (auto _ : state) {
    auto argv = workspace::launch_argv(workspace::AgentKind::claude, params);
    auto env = workspace::launch_env(workspace::AgentKind::claude, params);
    args = argv.size();
    benchmark::DoNotOptimize(argv);
    benchmark::DoNotOptimize(env);
    benchmark::ClobberMemory();
  }
  state.counters["args"] = static_cast<double>(args);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_base_launch_line);

}  // namespace

BENCHMARK_MAIN();
