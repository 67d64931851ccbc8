// What the end-to-end tests of the JSON-RPC providers (the fake `codex
// app-server` and `muse serve`) share: readers of the events and of the lines
// the fake read on its stdin (recorded by its <FAKE>_RECORD variable in
// <engine dir>/<agent>.stdin), waits on the engine's log and on children, the
// few messages every such test sends, and the race of a short start deadline
// against a delayed start reply.
//
// Like agent_session.hpp: readers never fail (an empty result for what is
// not there) and the waits report through GoogleTest. Link
// `vantory_e2e_agent_session`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {

// ---- what the application receives --------------------------------------------------

// An event whose provider record has this "method".
Predicate is_method(std::string method);
// A message of `type` for `agent`.
Predicate for_agent(std::string agent, std::string type);
// What a list of messages holds, one word each: the type, and for an event
// its record's "method"; for a record without one, `unnamed`, or the
// record's "type" when `unnamed` is empty.
std::vector<std::string> kinds(const std::vector<std::string>& messages, std::string_view unnamed = {});
// The messages of `seen` for `agent`.
std::vector<std::string> of_agent(const std::vector<std::string>& seen, std::string_view agent);
std::size_t count_type(const std::vector<std::string>& messages, std::string_view type);
// Subscribes `a` to `agent`, which has no child yet, and reads its replay
// up to the idle turn.
void subscribe_idle(App& a, const std::string& agent);
// Reads messages into `seen` until `done(seen)` holds; a test failure at the deadline.
void collect(App& app, std::vector<std::string>& seen, const std::function<bool(const std::vector<std::string>&)>& done,
             std::string_view what, Millis timeout = kWait);

// ---- what the fake read ------------------------------------------------------------

// The "method" of a JSON-RPC line; empty when it has none.
std::string method_of(std::string_view line);
// The string "id" of a line; empty when it has none or another kind of id.
std::string id_of(std::string_view line);
// The string member `key` of a line's "params".
std::string param(std::string_view line, std::string_view key);
// The member names of a line's "params", in order.
std::vector<std::string> param_keys(std::string_view line);

// The directory the children work in (made by spawn_msg).
std::filesystem::path work_dir(const Engine& e);
// Where the fake of `agent` records what it reads.
std::filesystem::path record_of(const Engine& e, std::string_view agent);
// The whole lines the fake of `agent` read so far.
std::vector<std::string> recorded(const Engine& e, std::string_view agent);
// The lines once the fake has read at least `count` of them (a test failure
// is left to the caller's checks).
std::vector<std::string> recorded_at_least(const Engine& e, std::string_view agent, std::size_t count);

// ---- the engine and its children ------------------------------------------------------

// The pid of the agent's child from the engine's start line; 0 when none came.
std::uint64_t child_pid(const Engine& e, std::string_view agent);
// How often `needle` stands in the engine's log.
std::size_t log_count(const Engine& e, std::string_view needle);
// The process `pid` (not 0) has ended, or does so within kWait.
bool gone(std::uint64_t pid);

// An engine configuration with these environment entries.
EngineConfig with_env(std::vector<std::pair<std::string, std::string>> env);

// ---- what the application sends ----------------------------------------------------------

std::string subscribe_msg();
std::string release_msg();
// A controlResponse carrying `payload` (a JSON text) to the provider.
std::string answer_msg(std::string_view payload);

// ---- a reply joined while it streams ------------------------------------------------------

// An agent whose fake holds its agent message after `held` of its deltas
// (<FAKE>_HOLD_AT, <FAKE>_HOLD_FILE `hold`), in a turn `a` (subscribed to it)
// has begun.
struct HeldReply {
  std::string agent;
  std::string delta_method;  // the method of the reply's deltas
  std::string reply;         // the whole reply, one delta a word
  std::size_t held = 0;
  std::filesystem::path hold;
};
// "w1 w2 … w<count>": a reply the fakes stream one delta a word.
std::string numbered_words(int count);
// The text of each delta of `method` among `messages`, in order.
std::vector<std::string> delta_texts(const std::vector<std::string>& messages, std::string_view method);
// Once `a` has the `held` deltas, a second window subscribes: it gets the
// agent message's start and its deltas from the first (the log says so),
// then, once the hold is lifted, the rest, each once and in order, and the
// turn's end. A third window subscribed after the turn gets nothing of the
// reply before the next turn's start (the reply kept would have come first).
void expect_reply_joined_mid_stream(const Engine& e, App& a, const HeldReply& r);

// ---- failures and the start deadline -----------------------------------------------------

// Subscribes `a` to every agent of `spawns` (agent, spawn message), sends the
// spawns and reads until each agent has had an error, and on until a second
// failure would have shown: `deadline` and a second after the spawns. All it read.
std::vector<std::string> spawns_that_fail(App& a, const std::vector<std::pair<std::string, std::string>>& spawns,
                                          Millis deadline);

// The spawn `spawn` of `agent` (subscribed to first) that is to fail: the
// error, how long after the spawn it came, and the child's pid (added to `left`).
struct SpawnFailure {
  std::string error;
  std::chrono::steady_clock::duration took{};
  std::uint64_t pid = 0;
};
SpawnFailure spawn_until_error(App& a, const Engine& e, Leftovers& left, const std::string& agent,
                               const std::string& spawn, Millis timeout);

// A spawner that follows none of its agents: sends the spawns (agent,
// message) of `started`, each to be answered `spawned`, and then `failing`,
// to be answered with an error, and reads until all are answered and on up
// to a ping's pong; all it read. The error is to come at the driver's start
// `deadline`, not when the spawner's own wait (over 10 s) runs out.
std::vector<std::string> spawn_unfollowed(App& a, const std::vector<std::pair<std::string, std::string>>& started,
                                          const std::pair<std::string, std::string>& failing, Millis deadline);

// Many children race a short start deadline against a start reply due at
// about the same time; each must end as a whole: `spawned` and a live child,
// or one error and no child.
struct DeadlineRace {
  Millis deadline{};  // the engine's start deadline
  Millis settle{};    // how long past the deadline a batch is looked at
  int runs = 200;
  int batch = 20;
  // The spawn of `agent` whose start reply comes `delay_ms` late.
  std::function<std::string(const std::string& agent, int delay_ms)> spawn{};
  // The log line of a failed hand-shake, before " agent=".
  std::string failed_event{};
  // Further checks of an agent's messages, after the common ones.
  std::function<void(const std::string& agent, const std::vector<std::string>& mine)> check{};
};
// Runs the race on `a` and gives how many children the reply won and how
// many the deadline did; every child is added to `left` and every won one
// released.
std::pair<int, int> race_start_deadline(App& a, const Engine& e, Leftovers& left, const DeadlineRace& race);

}  // namespace e2e
