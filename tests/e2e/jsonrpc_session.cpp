/*
 * Drives an engine through App connections and checks it from three sides: the JSON messages the
 * application receives, the input lines recorded per agent in a .stdin file, and the engine's log
 * text. Small readers pull the agent, kind, method or params out of one message. Collectors gather
 * messages into a vector owned by the caller until a predicate over the whole vector holds. The
 * larger scenarios are built on both: joining a reply halfway, spawns that fail, and a start raced
 * against its deadline. They share that growing vector, so a message taken while waiting for one
 * thing can still be judged later.
 */
#include "tests/e2e/jsonrpc_session.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

// Malformed text becomes a null value instead of an exception. Callers test is_object() first, so
// a bad line reads the same as one without the wanted field.
bj::value parse_line(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  return ec ? bj::value() : v;
}

// The "params" object of a line; none when it has none.
const bj::object* params_of(const bj::value& line) {
  // The pointer returned points into `line`, so the caller must keep the parsed value in a named
  // variable for as long as it uses the params.
  const bj::value* params = line.is_object() ? line.as_object().if_contains("params") : nullptr;
  return params != nullptr && params->is_object() ? &params->as_object() : nullptr;
}

}  // namespace

// ---- what the application receives --------------------------------------------------

Predicate is_method(std::string method) {
  // The predicate owns its copy of the name, because it may be called long after the argument's
  // lifetime has ended.
  return [method = std::move(method)](std::string_view text) { return text_at(payload_of(text), "method") == method; };
}

Predicate for_agent(std::string agent, std::string type) {
  return [agent = std::move(agent), type = std::move(type)](std::string_view text) {
    return agent_of(text) == agent && type_of(text) == type;
  };
}

// Labels each message for comparison in order. An event also carries its method, as in "event
// item/started"; one without a method gets `unnamed`, or its payload's own type when `unnamed` is
// empty.
std::vector<std::string> kinds(const std::vector<std::string>& messages, std::string_view unnamed) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    std::string kind = type_of(m);
    if (kind == "event") {
      const bj::object p = payload_of(m);
      const std::string method = text_at(p, "method");
      kind += " " + (!method.empty() ? method : unnamed.empty() ? text_at(p, "type") : std::string(unnamed));
    }
    out.push_back(std::move(kind));
  }
  return out;
}

std::vector<std::string> of_agent(const std::vector<std::string>& seen, std::string_view agent) {
  std::vector<std::string> out;
  for (const std::string& m : seen) {
    if (agent_of(m) == agent) out.push_back(m);
  }
  return out;
}

std::size_t count_type(const std::vector<std::string>& messages, std::string_view type) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return type_of(m) == type; }));
}

void subscribe_idle(App& a, const std::string& agent) {
  a.send(subscribe_msg(), agent);
  a.until(for_agent(agent, "turnIdle"), "the replay without a child");
}

void collect(App& app, std::vector<std::string>& seen, const std::function<bool(const std::vector<std::string>&)>& done,
             std::string_view what, Millis timeout) {
  // The wanted messages may have been gathered by an earlier call. Without this check the wait
  // would need one more message, which might never come.
  if (done(seen)) return;
  app.until([&](std::string_view t) {
    // Stored before `done` is asked, so the message that completes the condition is itself in
    // `seen`.
    seen.emplace_back(t);
    return done(seen);
  }, what, nullptr, timeout);
}

// ---- a reply joined while it streams ------------------------------------------------------

std::string numbered_words(int count) {
  // A count of 3 gives "w1 w2 w3"; zero or less gives an empty string.
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("{}w{}", i == 1 ? "" : " ", i);
  return out;
}

// A matching message without a delta text still adds an empty string, so the size of the result is
// the number of delta messages.
std::vector<std::string> delta_texts(const std::vector<std::string>& messages, std::string_view method) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    const bj::object payload = payload_of(m);
    if (text_at(payload, "method") != method) continue;
    const bj::value* params = payload.if_contains("params");
    out.push_back(params != nullptr && params->is_object() ? text_at(params->as_object(), "delta") : std::string());
  }
  return out;
}

// Checks that a window subscribing in the middle of a reply gets the whole of it exactly once, and
// that a window subscribing after the turn gets none of it. The hold file keeps the reply half
// sent while the second window joins.
void expect_reply_joined_mid_stream(const Engine& e, App& a, const HeldReply& r) {
  const auto deltas_in = [&](const std::vector<std::string>& seen) {
    return delta_texts(of_agent(seen, r.agent), r.delta_method).size();
  };
  std::vector<std::string> first;
  collect(a, first, [&](const std::vector<std::string>& seen) { return deltas_in(seen) >= r.held; },
          "the deltas before the hold");
  std::error_code ec;
  // The error code keeps exists() from throwing, and the assertion ends this function early, so a
  // caller that goes on needs to look for the failure itself.
  ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(r.hold, ec); }, kWait))
      << "the fake never held";

  App joining(e, "window joining");
  joining.send(subscribe_msg(), r.agent);
  std::vector<std::string> joined;
  collect(joining, joined, [&](const std::vector<std::string>& seen) { return deltas_in(seen) >= r.held; },
          "the reply so far");
  // the agent message's start and its deltas so far
  EXPECT_TRUE(e.wait_for_log(
      fmt::format("INFO corrald.subscribe_replay_in_flight agent={} deltas={}", r.agent, r.held + 1)));
  // Taking the hold file away lets the reply go on. It has to come after the joining window has
  // its replay; sooner, the turn could end first and nothing would be joined in flight.
  std::filesystem::remove(r.hold, ec);
  joined.push_back(joining.until(is_method("turn/completed"), "the end of the turn", &joined));

  const std::vector<std::string> mine = of_agent(joined, r.agent);
  const std::vector<std::string> texts = delta_texts(mine, r.delta_method);
  EXPECT_EQ(fmt::format("{}", fmt::join(texts, "")), r.reply) << "every delta once, in order";
  const std::vector<std::string> seen_kinds = kinds(mine);
  // A start that never arrived gives end(), which is not before anything, so the comparison below
  // fails for it too.
  const auto started = std::find(seen_kinds.begin(), seen_kinds.end(), "event item/started");
  const auto first_delta = std::find(seen_kinds.begin(), seen_kinds.end(), "event " + r.delta_method);
  EXPECT_TRUE(started < first_delta) << "the agent message's start comes before its deltas";
  EXPECT_EQ(std::count(seen_kinds.begin(), seen_kinds.end(), "event item/started"), 1);
  EXPECT_EQ(std::count(seen_kinds.begin(), seen_kinds.end(), "event item/completed"), 1);

  // After the turn: nothing of the reply comes before what the next turn
  // publishes live.
  App after(e, "window after");
  after.send(subscribe_msg(), r.agent);
  std::vector<std::string> later;
  later.push_back(after.until(for_agent(r.agent, "turnIdle"), "the replay after the turn", &later));
  // The first window starts another turn so that the late window has a live message to stop at.
  // `later` then spans its replay and everything up to that start.
  a.send(user_msg("again", "m-again"), r.agent);
  later.push_back(after.until(is_method("turn/started"), "the next turn's start", &later));
  for (const std::string& k : kinds(of_agent(later, r.agent))) {
    EXPECT_NE(k, "event " + r.delta_method);
    EXPECT_NE(k, "event item/started");
    EXPECT_NE(k, "event item/completed");
  }
  // One line in the log means only the joining window was given a reply in flight. The space after
  // the agent keeps a name such as d1 from matching d10.
  EXPECT_EQ(log_count(e, fmt::format("subscribe_replay_in_flight agent={} ", r.agent)), 1u);
}

// ---- what the fake read ------------------------------------------------------------

std::string method_of(std::string_view line) {
  const bj::value v = parse_line(line);
  return v.is_object() ? text_at(v.as_object(), "method") : std::string();
}

std::string id_of(std::string_view line) {
  const bj::value v = parse_line(line);
  return v.is_object() ? text_at(v.as_object(), "id") : std::string();
}

std::string param(std::string_view line, std::string_view key) {
  const bj::value v = parse_line(line);
  const bj::object* params = params_of(v);
  return params != nullptr ? text_at(*params, key) : std::string();
}

std::vector<std::string> param_keys(std::string_view line) {
  std::vector<std::string> keys;
  const bj::value v = parse_line(line);
  const bj::object* params = params_of(v);
  if (params == nullptr) return keys;
  for (const auto& member : *params) keys.emplace_back(member.key());
  return keys;
}

std::filesystem::path work_dir(const Engine& e) { return e.dir() / "work"; }

std::filesystem::path record_of(const Engine& e, std::string_view agent) {
  return e.dir() / fmt::format("{}.stdin", agent);
}

// Only lines closed by a newline count, since the last one may still be being written: "a\nb"
// yields just "a".
std::vector<std::string> recorded(const Engine& e, std::string_view agent) {
  std::vector<std::string> lines;
  const std::string text = testing_support::slurp(record_of(e, agent));
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Running out of time is not reported here. The lines read last are returned, possibly fewer than
// `count`, so callers must check the size before indexing.
std::vector<std::string> recorded_at_least(const Engine& e, std::string_view agent, std::size_t count) {
  std::vector<std::string> lines;
  testing_support::eventually([&] {
    lines = recorded(e, agent);
    return lines.size() >= count;
  }, kWait);
  return lines;
}

// ---- the engine and its children ------------------------------------------------------

std::uint64_t child_pid(const Engine& e, std::string_view agent) {
  // Stays 0 when no spawn line shows up in time, and gone() treats 0 as a failure.
  std::uint64_t pid = 0;
  testing_support::eventually([&] {
    const std::string log = e.stderr_text();
    std::smatch m;
    // The agent goes into the pattern unescaped, so its name must hold no regex characters. The
    // first match wins: an agent spawned twice yields its first pid.
    const std::regex line(fmt::format(R"(INFO corrald\.child_spawn agent={} pid=(\d+))", agent));
    if (std::regex_search(log, m, line)) pid = std::stoull(m[1]);
    return pid != 0;
  }, kWait);
  return pid;
}

// Counts matches that do not overlap. The needle must not be empty, because the search moves on by
// its length.
std::size_t log_count(const Engine& e, std::string_view needle) {
  const std::string log = e.stderr_text();
  std::size_t n = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
  return n;
}

bool gone(std::uint64_t pid) {
  // A pid of 0 means no child was found, which must not pass for a child that ended.
  return pid != 0 &&
         testing_support::eventually([&] { return !testing_support::running(static_cast<std::uint32_t>(pid)); }, kWait);
}

EngineConfig with_env(std::vector<std::pair<std::string, std::string>> env) {
  EngineConfig cfg;
  cfg.env = std::move(env);
  return cfg;
}

// ---- what the application sends ----------------------------------------------------------

std::string subscribe_msg() { return R"({"type":"subscribe"})"; }
std::string release_msg() { return R"({"type":"release"})"; }
// The payload is inserted as it stands and must already be valid JSON; the doubled braces are
// fmt's escape for single ones.
std::string answer_msg(std::string_view payload) {
  return fmt::format(R"({{"type":"controlResponse","payload":{}}})", payload);
}

// ---- failures and the start deadline -----------------------------------------------------

std::vector<std::string> spawns_that_fail(App& a, const std::vector<std::pair<std::string, std::string>>& spawns,
                                          Millis deadline) {
  // Every subscription is finished before the clock starts, so waiting for the replays takes
  // nothing from the deadline measured below.
  for (const auto& [agent, spawn] : spawns) subscribe_idle(a, agent);
  const auto spawned_at = std::chrono::steady_clock::now();
  for (const auto& [agent, spawn] : spawns) a.send(spawn, agent);
  std::vector<std::string> seen;
  collect(a, seen, [&](const std::vector<std::string>& s) {
    return std::all_of(spawns.begin(), spawns.end(),
                       [&](const auto& spawn) { return count_type(of_agent(s, spawn.first), "error") > 0; });
  }, "an error for every agent");
  // Waits until a second past the deadline even when all errors came early, so that a second error
  // for the same agent would still be drained into the result.
  std::this_thread::sleep_until(spawned_at + deadline + Millis{1000});
  for (const std::string& m : a.drain()) seen.push_back(m);
  return seen;
}

SpawnFailure spawn_until_error(App& a, const Engine& e, Leftovers& left, const std::string& agent,
                               const std::string& spawn, Millis timeout) {
  subscribe_idle(a, agent);
  const auto begun = std::chrono::steady_clock::now();
  a.send(spawn, agent);
  SpawnFailure failure;
  failure.pid = child_pid(e, agent);
  // Registered before the wait for the error, so the child is already on the list if that wait
  // fails.
  left.add(failure.pid);
  failure.error = a.until(is("error"), "the deadline's error", nullptr, timeout);
  failure.took = std::chrono::steady_clock::now() - begun;
  return failure;
}

std::vector<std::string> spawn_unfollowed(App& a, const std::vector<std::pair<std::string, std::string>>& started,
                                          const std::pair<std::string, std::string>& failing, Millis deadline) {
  const auto begun = std::chrono::steady_clock::now();
  for (const auto& [agent, spawn] : started) a.send(spawn, agent);
  a.send(failing.second, failing.first);
  std::vector<std::string> seen;
  std::optional<std::chrono::steady_clock::duration> failed_after;
  collect(a, seen, [&](const std::vector<std::string>& s) {
    // Timed inside the predicate, at the first error seen, because the collection may go on much
    // longer waiting for the other agents.
    if (!failed_after && count_type(of_agent(s, failing.first), "error") > 0) {
      failed_after = std::chrono::steady_clock::now() - begun;
    }
    return std::all_of(started.begin(), started.end(),
                       [&](const auto& spawn) { return count_type(of_agent(s, spawn.first), "spawned") > 0; }) &&
           failed_after.has_value();
  }, "the three answers");
  for (const std::string& m : a.drain()) seen.push_back(m);
  EXPECT_TRUE(failed_after) << "no error for " << failing.first;
  if (failed_after) {
    // The error must come from the deadline and not from an earlier failure: with a deadline of
    // 2000 ms it has to fall from 1900 ms to just under 12000 ms.
    EXPECT_GE(*failed_after, deadline - Millis{100});
    EXPECT_LT(*failed_after, deadline + Millis{10000});
  }
  return seen;
}

std::pair<int, int> race_start_deadline(App& a, const Engine& e, Leftovers& left, const DeadlineRace& race) {
  using Clock = std::chrono::steady_clock;
  int won = 0;
  int lost = 0;
  // Runs go in whole batches, so 10 runs in batches of 4 start 12 agents. The number in each name
  // continues across batches, which keeps log searches for one run apart from the others.
  for (int first = 0; first < race.runs; first += race.batch) {
    std::vector<std::string> agents;
    const Clock::time_point begun = Clock::now();
    for (int i = first; i < first + race.batch; ++i) {
      const std::string agent = fmt::format("d{}", i);
      agents.push_back(agent);
      // The reply is due from well before to after the deadline (a child
      // takes a few hundred milliseconds to start and answer under a
      // sanitizer build).
      const int delay = (i * 37) % 1400;
      // 37 shares no factor with 1400, so no delay repeats within 1400 runs: run 37 gets 1369 ms
      // and run 38 wraps round to 6 ms.
      a.send(race.spawn(agent, delay), agent);
    }
    std::vector<std::string> seen;
    collect(a, seen, [&](const std::vector<std::string>& s) {
      return std::all_of(agents.begin(), agents.end(), [&](const std::string& agent) {
        const std::vector<std::string> mine = of_agent(s, agent);
        // Either answer ends the wait. A contradicting second one is caught by the drain after the
        // settling time.
        return count_type(mine, "spawned") + count_type(mine, "error") > 0;
      });
    }, "an answer for every run", Millis{60000});
    // A child that lost would be failed by now.
    std::this_thread::sleep_until(begun + race.deadline + race.settle);
    for (const std::string& m : a.drain()) seen.push_back(m);
    for (const std::string& agent : agents) {
      SCOPED_TRACE(agent);
      const std::vector<std::string> mine = of_agent(seen, agent);
      const std::size_t errors = count_type(mine, "error");
      const std::size_t spawned = count_type(mine, "spawned");
      const std::uint64_t pid = child_pid(e, agent);
      left.add(pid);
      // Exactly one answer per run: both kinds, or the same kind twice, means the reply and the
      // deadline each took effect.
      EXPECT_EQ(errors + spawned, 1u) << fmt::format("{}", fmt::join(kinds(mine), ", "));
      if (spawned == 1) {
        ++won;
        EXPECT_TRUE(testing_support::running(static_cast<std::uint32_t>(pid)))
            << "a child announced as spawned was ended";
        EXPECT_EQ(log_count(e, fmt::format("{} agent={} ", race.failed_event, agent)), 0u);
        // A winner's child is still running, so it is released here and the answer is awaited
        // below, before the next batch starts.
        a.send(release_msg(), agent);
      } else if (errors == 1) {
        ++lost;
        EXPECT_TRUE(gone(pid));
      }
      if (race.check) race.check(agent, mine);
    }
    std::vector<std::string> releasing;
    for (const std::string& agent : agents) {
      // Same condition as for sending the release, so no wait is made for an agent that was never
      // asked. If every run lost, the list is empty and collect returns at once.
      if (count_type(of_agent(seen, agent), "spawned") == 1) releasing.push_back(agent);
    }
    std::vector<std::string> released;
    collect(a, released, [&](const std::vector<std::string>& r) {
      return std::all_of(releasing.begin(), releasing.end(),
                         [&](const std::string& agent) { return count_type(of_agent(r, agent), "released") > 0; });
    }, "every release");
    // Stops after the first batch with a failure. Failures recorded earlier in the same test count
    // as well, and the totals returned then cover only the batches run so far.
    if (::testing::Test::HasFailure()) break;
  }
  return {won, lost};
}

}  // namespace e2e
