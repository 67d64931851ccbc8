#include "engine/fleet/probe.hpp"

#include <utility>

#include "engine/fleet/fleet.hpp"
#include "runtime/blocking.hpp"

namespace fleet {

boost::asio::awaitable<std::optional<std::string>> probe(std::vector<std::string> args, proctree::PsOptions options) {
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

boost::asio::awaitable<std::optional<std::size_t>> machine_claude_procs(proctree::PsOptions options,
                                                                        std::string mark) {
  std::vector<std::string> args{"-axo", "pid=,command="};
  std::optional<std::string> listing = co_await probe(std::move(args), std::move(options));
  if (!listing) co_return std::nullopt;
  co_return count_claude_processes(*listing, mark);
}

boost::asio::awaitable<std::optional<std::size_t>> machine_claude_procs(std::string mark) {
  proctree::PsOptions options;
  std::optional<std::size_t> count = co_await machine_claude_procs(std::move(options), std::move(mark));
  co_return count;
}

}  // namespace fleet
