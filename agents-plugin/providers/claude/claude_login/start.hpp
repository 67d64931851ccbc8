// Starting a sign-in and parking it: the provider's login program in a
// terminal of 40 rows and 120 columns, its sign-in address read from the
// terminal within a wait, then the session parked under its key in the
// provider's map (replacing the key's earlier one, whose program is killed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agents-plugin/providers/claude/claude_login/session.hpp"
#include "kit/pty/pty.hpp"
#include "kit/spawn_gate.hpp"

namespace claude_login {

// The terminal size of every sign-in.
inline constexpr kit::pty::Size kLoginTerminal{40, 120};
// How long a start waits for the sign-in address.
inline constexpr std::chrono::seconds kUrlWait{20};

// A parked sign-in's terminal output: first every byte read while the
// address was sought, then the live output.
class LoginOutput {
 public:
  LoginOutput(std::string replay, kit::pty::Reader reader) : replay_(std::move(replay)), reader_(std::move(reader)) {}
  // Like kit::pty::Reader::read: 0 at the end of output.
  kit::IoResult<std::size_t> read(char* buffer, std::size_t size);
  // Whether a read would not block within `wait`.
  bool readable_within(std::chrono::milliseconds wait) const {
    return at_ < replay_.size() || reader_.readable_within(wait);
  }
  // Forgets the bytes not replayed yet (the live output alone follows).
  void drop_replay() { replay_.clear(), at_ = 0; }

 private:
  std::string replay_;
  std::size_t at_ = 0;  // how much of replay_ was given out
  kit::pty::Reader reader_;
};

// A started and parked sign-in, for the caller's watcher.
struct StartedLogin {
  std::string url;
  kit::pty::Child child;    // poll, wait for and kill the login program
  kit::pty::Killer killer;  // a second killer of the same program
  std::uint64_t generation = 0;
  std::optional<LoginOutput> output;  // always there after a start
  std::shared_ptr<std::atomic<std::uint64_t>> codes_sent;  // the parked session's count of codes typed
};

// Starts `command` in a terminal and parks the sign-in under `key` in `map`
// once its address arrives within `wait`. Errors: "open login pty: <cause>",
// "start login: <cause>", "clone login reader: <cause>", "take login writer:
// <cause>", and "could not start the <map.display> sign-in" when no address
// came in time (the program is killed and waited for first; the reader's
// own error is not passed on).
//
// The generation is taken under the map's lock, so that of two starts of a
// key the one parked last always has the higher generation.
std::expected<StartedLogin, std::string> start_parked(SessionMap& map, std::string key, spawn_gate::Command command,
                                                      std::chrono::nanoseconds wait = kUrlWait);

}  // namespace claude_login
