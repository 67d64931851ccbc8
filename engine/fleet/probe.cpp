/*
 * Moves blocking process probes away from the awaiting coroutine: each function packs its inputs
 * into a job, hands it to the blocking pool and resumes with the job's optional result. The form
 * taking a program name only fills in options and then goes through the form taking options.
 */
#include "engine/fleet/probe.hpp"

#include <utility>

#include "engine/fleet/fleet.hpp"
#include "runtime/blocking.hpp"

namespace fleet {

boost::asio::awaitable<std::optional<std::string>> probe(std::vector<std::string> args, proctree::PsOptions options) {
  // The job owns its inputs by move, so it holds no reference into the coroutine while it runs
  // elsewhere.
  auto job = [args = std::move(args), options = std::move(options)] { return fleet::run_ps(args, options); };
  std::optional<std::string> out = co_await runtime::blocking(std::move(job));
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> probe(std::string program, std::vector<std::string> args) {
  proctree::PsOptions options;
  options.program = std::move(program);
  options.timeout = kProbeTimeout;
  std::optional<std::string> out = co_await probe(std::move(args), std::move(options));
  co_return out;
}

boost::asio::awaitable<std::optional<std::size_t>> machine_claude_procs(std::string mark) {
  auto job = [mark = std::move(mark)] { return fleet::claude_procs(mark); };
  std::optional<std::size_t> count = co_await runtime::blocking(std::move(job));
  co_return count;
}

}  // namespace fleet
