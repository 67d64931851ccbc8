// Sign-ins in progress, parked by sign-in key: the record of one login
// program running in a terminal, the per-provider maps that hold them, the
// process-wide generation counter that tells an old sign-in of a key from a
// newer one, and the operations on a map (replace, cancel, submit a code,
// the current-generation check).
//
// A sign-in key is an agent id, or "provider:" and the provider's name for a
// sign-in that provider setup started. A map holds at most one session per
// key; its mutex is a leaf, held for a lookup, an insert, a removal or the
// write of a code, never while a program runs or a thread waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/pty/pty.hpp"

namespace claude_login {

// One sign-in in progress. Removing it to cancel or replace it kills its
// process first; a session its own watcher removes after the process ended
// is dropped without a kill.
struct ClaudeLoginSession {
  kit::pty::Pair master;    // the terminal; dropping it closes it
  kit::pty::Writer writer;  // the user's code is typed through it
  kit::pty::Killer killer;  // ends the login program
  std::uint64_t generation = 0;
  // How many codes were typed into the program; its output watch reads it.
  std::shared_ptr<std::atomic<std::uint64_t>> codes_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// One provider's sign-ins by key. `provider` is "claude", "codex" or
// "muse"; `display` the name in texts ("Claude", "Codex", "Muse").
struct SessionMap {
  SessionMap(std::string_view provider_name, std::string_view display_name)
      : provider(provider_name), display(display_name) {}
  SessionMap(const SessionMap&) = delete;
  SessionMap& operator=(const SessionMap&) = delete;

  const std::string provider;
  const std::string display;
  mutable std::mutex mutex;  // a leaf; guards sessions
  std::map<std::string, ClaudeLoginSession, std::less<>> sessions;
};

// A text from outside (a key, a program's message) as one log value: control
// characters and backslashes written "\xNN".
std::string log_text(std::string_view text);

// The next sign-in generation of this process: 1 first, then one more for
// every start, whatever the provider (an atomic fetch-and-add).
std::uint64_t next_generation();

// Parks `session` under `key` with the next generation, taken under the
// map's lock (so the session parked last has the highest), killing and
// dropping the key's earlier session if there is one: a newer start always
// replaces the older one. Answers the session's generation.
std::uint64_t park(SessionMap& map, std::string key, ClaudeLoginSession session);

// Removes the key's session and kills its process; true when one was there.
bool cancel_in(SessionMap& map, std::string_view key);

// True when the map holds a session for `key` of `generation`.
bool is_current_in(const SessionMap& map, std::string_view key, std::uint64_t generation);

// The watcher's settlement: removes the key's session only when it is of
// `generation`, dropping it without a kill (its process has ended). True
// when it removed one.
bool settle_in(SessionMap& map, std::string_view key, std::uint64_t generation);

// What goes into the terminal for a pasted text (trimmed): "<code>#<state>"
// when the paste is a callback address whose query holds both values and
// the code is not "true"; else the trimmed paste unchanged.
std::string code_to_send(std::string_view pasted);

// Types code_to_send(pasted) and a carriage return into the key's session,
// under the map's lock, and logs "claude_login.code_sent agent=<key>
// from_url=<bool>". Errors: "no sign-in in progress for this agent",
// "writing the code: <cause>".
std::expected<void, std::string> submit_in(SessionMap& map, std::string_view key, std::string_view pasted);

}  // namespace claude_login
