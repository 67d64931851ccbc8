/*
 * Opens a terminal, starts the login program in it and lets a detached thread look for the sign-in
 * address while the caller waits up to a deadline. The session is parked only once the address is
 * there, so a failed start leaves the key's earlier sign-in running. The bytes read during the
 * search and the reader itself come back from the thread and become the output that the caller's
 * watcher reads.
 */
#include "agents-plugin/providers/claude/claude_login/start.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "agents-plugin/hosts_and_terminals/host/login_url.hpp"
#include "kit/io_error.hpp"

namespace claude_login {

kit::IoResult<std::size_t> LoginOutput::read(char* buffer, std::size_t size) {
  if (at_ < replay_.size()) {
    // A read never mixes replayed and live bytes: with 10 bytes left and a buffer of 4, three
    // calls give 4, 4 and 2, and the fourth goes to the terminal.
    const std::size_t n = std::min(size, replay_.size() - at_);
    std::memcpy(buffer, replay_.data() + at_, n);
    at_ += n;
    if (at_ == replay_.size()) drop_replay();
    return n;
  }
  return reader_.read(buffer, size);
}

std::expected<StartedLogin, std::string> start_parked(SessionMap& map, std::string key, spawn_gate::Command command,
                                                      std::chrono::nanoseconds wait) {
  const auto started_at = std::chrono::steady_clock::now();
  auto pair = kit::pty::Pair::open(kLoginTerminal);
  if (!pair) return std::unexpected("open login pty: " + kit::describe(pair.error()));
  auto child = pair->start(std::move(command));
  if (!child) return std::unexpected("start login: " + kit::describe(child.error()));
  pair->release_secondary();
  auto reader = pair->reader();
  if (!reader) return std::unexpected("clone login reader: " + kit::describe(reader.error()));
  auto writer = pair->writer();
  if (!writer) return std::unexpected("take login writer: " + kit::describe(writer.error()));

  // The reader thread sends its one outcome; it ends with the output when
  // nobody waits for it any more.
  std::promise<std::expected<host::LoginUrl, std::string>> sent;
  auto outcome = sent.get_future();
  std::thread([promise = std::move(sent), reader = std::move(*reader)]() mutable {
    promise.set_value(host::parse_login_url(std::move(reader)));
  }).detach();

  // Counted from started_at, so opening the terminal and starting the program use up part of
  // `wait`.
  const bool arrived = outcome.wait_until(started_at + wait) == std::future_status::ready;
  std::optional<host::LoginUrl> found;
  if (arrived) {
    auto got = outcome.get();
    if (got) found.emplace(std::move(*got));
  }
  if (!found) {
    child->killer().kill();
    (void)child->wait();
    return std::unexpected("could not start the " + map.display + " sign-in");
  }

  ClaudeLoginSession session{std::move(*pair), std::move(*writer), child->killer(), 0};
  // Taken before the session is moved away, which would leave this pointer null; the parked
  // session and the watcher then share one counter.
  auto codes_sent = session.codes_sent;
  const std::uint64_t generation = park(map, std::move(key), std::move(session));
  StartedLogin started{std::move(found->url), *child, child->killer(), generation, std::nullopt, std::move(codes_sent)};
  started.output.emplace(std::move(found->bytes), std::move(found->reader));
  return started;
}

}  // namespace claude_login
