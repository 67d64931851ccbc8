/*
 * Follows a child's output records for a rate limit and, once the limit should have ended, sends
 * the messages held back meanwhile, or "continue" when there are none. observe turns records into
 * a Decision through arm; arm_auto_continue then spawns run_armed, which resolves the setting,
 * broadcasts the status and goes on into run_sender. They share one guarded State. Each arming
 * gets its own generation number, and run_sender checks it before changing State, so a sender
 * whose arming was replaced or cleared ends without sending.
 */
#include "engine/child/auto_continue.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/claude.hpp"
#include "engine/child/commands.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/ids.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/buffered.hpp"
#include "json/members.hpp"
#include "json/reader.hpp"
#include "kit/clock.hpp"
#include "kit/posix_file.hpp"
#include "runtime/blocking.hpp"

namespace auto_continue {

namespace asio = boost::asio;

namespace {

using json::member;
using json::string_member;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, so the sum cannot wrap. A reset time saturated to the maximum plus a
// delay would otherwise become a tiny number and fire at once.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The returned view points into the map's own string, so it must not outlive the entry.
std::optional<std::string_view> lookup(const Overrides& overrides, std::string_view key) {
  const auto it = overrides.find(std::string(key));
  if (it == overrides.end()) return std::nullopt;
  return std::string_view(it->second);
}

// "resetsAt" in seconds since the epoch, as milliseconds; none when unusable.
std::optional<std::uint64_t> resets_at_ms(const json::Value& info) {
  const auto* v = member(info, "resetsAt");
  if (!v) return std::nullopt;
  if (const auto* u = v->if_uint64()) {
    if (*u == 0) return std::nullopt;
    // The bound is checked before multiplying: 5 seconds become 5000 ms, while a count too large
    // for milliseconds becomes the maximum instead of wrapping.
    return *u > kMaxU64 / 1000 ? kMaxU64 : *u * 1000;
  }
  if (const auto* i = v->if_int64()) {
    if (*i <= 0) return std::nullopt;
    const auto u = static_cast<std::uint64_t>(*i);
    return u > kMaxU64 / 1000 ? kMaxU64 : u * 1000;
  }
  if (const auto* d = v->if_double()) {
    // Rejects NaN and infinities along with zero and negatives, because converting those to an
    // unsigned integer is undefined or meaningless. A fraction survives to the millisecond: 1.5
    // gives 1500.
    if (!std::isfinite(*d) || *d <= 0) return std::nullopt;
    const double ms = *d * 1000.0;
    // 2^64 as a double; anything at or above it saturates.
    if (ms >= 18446744073709551616.0) return kMaxU64;
    return static_cast<std::uint64_t>(ms);
  }
  return std::nullopt;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::vector<std::string> uuids_of(const std::vector<DeferredMessage>& messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(m.uuid);
  return out;
}

// Without an event channel the payload is simply dropped, so callers need no check of their own.
void broadcast(const std::shared_ptr<child::Events>& events, json::Value payload) {
  if (events) child::emit_event(*events, std::move(payload));
}

std::string agent_field(const std::string& agent_id) { return "agent=" + enginelog::value(agent_id); }

// Settings files larger than this are no settings file.
constexpr std::size_t kSettingsMaxBytes = std::size_t{1} << 20;

// Reads a small settings file whole; none when it cannot be read. The agent
// owns the clone's files: a folder, a FIFO or a sparse terabyte there is no
// settings file, and must neither throw nor stall the check.
std::optional<std::string> read_file(const std::string& path) {
  auto text = kit::read_regular_file(path, kSettingsMaxBytes);
  if (text) return std::move(*text);
  if (text.error() == EFBIG)
    enginelog::warn("auto_continue_settings_too_large",
                    fmt::format("path={} max_bytes={}", enginelog::value(path), kSettingsMaxBytes));
  return std::nullopt;
}

// The file's boolean setting; none when the file does not decide.
std::optional<bool> setting_in(const std::string& text) {
  json::Arena arena;
  auto doc = json::read_document(text, arena);
  if (!doc || doc->kind() != json::Kind::object) return std::nullopt;
  std::optional<bool> found;
  for (const auto& m : doc->members()) {
    if (m.key != kSettingKey) continue;
    // A repeated member is ambiguous: the file does not decide.
    if (found) return std::nullopt;
    if (m.value.kind() != json::Kind::boolean) return std::nullopt;
    found = m.value.as_bool();
  }
  return found;
}

void log_sender(bool warn, std::string_view event, const std::string& fields) {
  if (warn)
    enginelog::warn(event, fields);
  else
    enginelog::info(event, fields);
}

// One user line through the child's turn bookkeeping; true when queued.
bool write_line(const SenderParts& p, std::string line) {
  // A child lacking its stream control or turn state counts as a failed write, which the sender
  // reports just like a refused line.
  if (!p.stream_ctl || !p.turn) return false;
  auto written = child::write_stdin_line(*p.stream_ctl, *p.turn, p.stdin, std::move(line));
  return written.has_value();
}

asio::awaitable<bool> resolve_resumes(Ctx ctx, StateSlot state) {
  // resumes may read several settings files, so it runs through runtime::blocking instead of
  // inside the coroutine. The job owns ctx and the state handle, and needs nothing from the
  // caller's frame while it runs.
  auto job = [ctx = std::move(ctx), state = std::move(state)] { return resumes(ctx, *state); };
  const bool r = co_await runtime::blocking(std::move(job));
  co_return r;
}

// What a locked section tells the loop to do once the lock is released: start over, leave silently
// because the arming is no longer ours, or carry on with the action that follows. At the firing
// step, Cancel has that last meaning and nothing is cancelled.
enum class Step { Restart, End, Cancel };

// Each pass runs the numbered steps from the top, and a nap or a restart returns to step 1.
// Decisions are made under the lock, while logging, broadcasting and writing to the child happen
// after it is released.
asio::awaitable<void> run_sender(SenderParts p) {
  const std::uint64_t g = p.generation;
  const auto armed_with_g = [g](const State& s) { return s.armed && s.armed->generation == g; };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // 1. Still our arming?
    const std::uint64_t now = kit::now_ms();
    // Yields nothing when the arming is not ours, and 0 when the time has come. The comparison
    // keeps the unsigned subtraction from wrapping when fire_at_ms is already past.
    const auto remaining = p.state->with([&](State& s) -> std::optional<std::uint64_t> {
      if (!armed_with_g(s)) return std::nullopt;
      return s.armed->fire_at_ms > now ? s.armed->fire_at_ms - now : 0;
    });
    if (!remaining) co_return;

    // 2. The child is gone or being released: drop what waits.
    const bool gone = (p.alive && !p.alive->load()) || (p.expected_exit && p.expected_exit->load());
    if (gone) {
      // Disarming and taking the messages happen under one lock, so no message can slip in between
      // and be neither sent nor reported.
      auto taken = p.state->with([&](State& s) -> std::optional<std::vector<DeferredMessage>> {
        if (!armed_with_g(s)) return std::nullopt;
        s.armed.reset();
        ++s.generation;
        return std::exchange(s.deferred, {});
      });
      if (!taken) co_return;
      enginelog::info("auto_continue_cancelled",
                      fmt::format("{} reason=child_gone deferred_dropped={}", agent_field(p.agent_id), taken->size()));
      if (!taken->empty()) broadcast(p.events, idle_status({}, uuids_of(*taken)));
      co_return;
    }

    // 3. Not yet: sleep in naps so the checks above run at least every max_nap.
    if (*remaining > 0) {
      // With 90000 ms left and a max_nap of 30000, this sleeps 30000 and checks again. A max_nap
      // of zero or less counts as 1 ms, so the loop still sleeps between checks.
      const auto nap = std::min<std::uint64_t>(*remaining, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                                1, p.max_nap.count())));
      timer.expires_after(std::chrono::milliseconds(nap));
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }

    // 4. With nothing waiting, a running turn or the setting may cancel.
    const bool nothing_waiting = p.state->with([](const State& s) { return s.deferred.empty(); });
    // Waiting messages skip this whole step: they are sent even when the setting is off or a turn
    // is running. Only the automatic "continue" depends on those two.
    if (nothing_waiting) {
      std::optional<std::string_view> reason;
      const bool turn_open = p.turn && p.turn->with([](const std::optional<std::uint64_t>& t) { return t.has_value(); });
      if (turn_open) {
        reason = "turn_in_flight";
      } else {
        const bool r = co_await resolve_resumes(p.ctx, p.state);
        if (!r) reason = "setting_off";
      }
      if (reason) {
        // State may have changed during the wait for the setting, so everything is checked again
        // under the lock. The message check comes first; if the arming has changed as well, the
        // restart reaches step 1 and ends there.
        const Step step = p.state->with([&](State& s) {
          if (!s.deferred.empty()) return Step::Restart;  // a message was deferred meanwhile
          if (!armed_with_g(s)) return Step::End;
          s.armed.reset();
          ++s.generation;
          return Step::Cancel;
        });
        if (step == Step::Restart) continue;
        if (step == Step::End) co_return;
        enginelog::info("auto_continue_cancelled", fmt::format("{} reason={}", agent_field(p.agent_id), *reason));
        broadcast(p.events, idle_status({}, {}));
        co_return;
      }
    }

    // 5. Fire: take what waits.
    const std::uint64_t fire_now = kit::now_ms();
    std::optional<std::vector<DeferredMessage>> taken;
    // The clock was read again because step 4 may have waited; if it now stands before fire_at_ms,
    // the loop goes back to napping. Otherwise the arming is cleared and the messages are taken
    // before anything is written, so this arming cannot fire twice.
    const Step step = p.state->with([&](State& s) {
      if (!armed_with_g(s)) return Step::End;
      if (fire_now < s.armed->fire_at_ms) return Step::Restart;
      s.armed.reset();
      // Counts firings in a row. observe sets it back to zero when a turn ends without a
      // rate-limit error, and arm compares it with kMaxConsecutive.
      ++s.consecutive;
      taken = std::exchange(s.deferred, {});
      return Step::Cancel;
    });
    if (step == Step::End) co_return;
    if (step == Step::Restart) continue;

    // 6. The deferred messages, in order. Only those actually queued are
    // reported as sent; a failed one is reported dropped.
    if (!taken->empty()) {
      std::vector<std::string> sent;
      std::vector<std::string> dropped;
      for (auto& m : *taken) {
        // A failed line does not stop the loop, so each message ends up in exactly one of the two
        // lists. The line and the uuid are separate members, so moving the line first leaves the
        // uuid usable.
        if (write_line(p, std::move(m.line)))
          sent.push_back(std::move(m.uuid));
        else
          dropped.push_back(std::move(m.uuid));
      }
      const std::size_t count = sent.size() + dropped.size();
      broadcast(p.events, idle_status(sent, dropped));
      if (!dropped.empty())
        log_sender(true, "auto_continue_unsent",
                   fmt::format("{} reason=stdin_closed deferred={} unsent={}", agent_field(p.agent_id), count,
                               dropped.size()));
      else
        log_sender(false, "auto_continue_sent_deferred", fmt::format("{} count={}", agent_field(p.agent_id), count));
      co_return;
    }

    // 7. Nothing waited: "continue".
    const std::string uuid = child::random_uuid();
    const bool ok = write_line(p, wire::claude::user_line(json::Value(json::String("continue")), uuid));
    // Sent whether or not the write succeeded, because the arming is over either way; only the log
    // tells the two apart.
    broadcast(p.events, idle_status({}, {}));
    if (ok)
      log_sender(false, "auto_continue_sent", agent_field(p.agent_id));
    else
      log_sender(true, "auto_continue_unsent", agent_field(p.agent_id) + " reason=stdin_closed");
    co_return;
  }
}

// Runs a task to its end; a failure inside it (never expected) is logged, not rethrown.
template <class Awaitable>
void spawn_logged(asio::io_context& io, Awaitable task, std::string agent_id) {
  // The handler keeps its own copy of the agent id, since the task that held the other one has
  // finished by the time it runs. Rethrowing is the way to get at the message inside an
  // exception_ptr.
  asio::co_spawn(io, std::move(task), [agent_id = std::move(agent_id)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      enginelog::warn("auto_continue_task_failed",
                      fmt::format("{} err={}", agent_field(agent_id), enginelog::value(ex.what())));
    } catch (...) {
      enginelog::warn("auto_continue_task_failed", agent_field(agent_id) + " err=unknown");
    }
  });
}

asio::awaitable<void> run_armed(SenderParts p, Armed armed) {
  const bool r = co_await resolve_resumes(p.ctx, p.state);
  // Storing the setting and building the status under one lock keeps the two consistent. If the
  // arming ended while the settings were being read, status yields the idle form, and that is what
  // gets broadcast.
  json::Value st = p.state->with([&](State& s) {
    s.resumes = r;
    return status(s);
  });
  const std::uint64_t now = kit::now_ms();
  // Whole seconds, for the log only: 90500 ms left prints 90, and a time already past prints 0.
  const std::uint64_t in_s = armed.fire_at_ms > now ? (armed.fire_at_ms - now) / 1000 : 0;
  enginelog::info("auto_continue_armed",
                  fmt::format("{} resets_at_ms={} fire_at_ms={} in_s={} resumes={}", agent_field(p.agent_id),
                              armed.resets_at_ms, armed.fire_at_ms, in_s, bool_text(r)));
  broadcast(p.events, std::move(st));
  co_await run_sender(std::move(p));
}

asio::awaitable<void> run_setting(StateSlot state, Ctx ctx, std::shared_ptr<child::Events> events,
                                  std::string agent_id, std::optional<bool> value) {
  const bool r = co_await resolve_resumes(ctx, state);
  // The new answer is stored either way, but a status goes out only while armed, since the idle
  // form carries no autoResume member.
  std::optional<json::Value> st = state->with([&](State& s) -> std::optional<json::Value> {
    s.resumes = r;
    if (!s.is_armed()) return std::nullopt;
    return status(s);
  });
  const std::string setting = value ? fmt::format("Some({})", bool_text(*value)) : std::string("None");
  enginelog::info("auto_continue_setting",
                  fmt::format("{} setting={} resumes={}", agent_field(agent_id), setting, bool_text(r)));
  if (st) broadcast(events, std::move(*st));
}

}  // namespace

std::optional<std::uint64_t> parse_delay_ms(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether v * 10 + d still fits, without computing it. For v = 1844674407370955161 the
    // digit 5 passes and lands exactly on the maximum, while 6 is refused.
    if (v > (kMaxU64 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<bool> parse_auto_resume(std::string_view text) {
  const std::string_view t = trim(text);
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0") return false;
  return std::nullopt;
}

State initial_state(const Overrides& overrides) {
  State s;
  if (const auto v = lookup(overrides, kDelayVar)) {
    // One value sets both delays, the one counted from the reset and the one counted from now.
    // Text that does not parse leaves both defaults in place.
    if (const auto ms = parse_delay_ms(*v)) s.delay_after_reset_ms = s.min_delay_ms = *ms;
  }
  if (const auto v = lookup(overrides, kAutoResumeVar)) s.resume_override = parse_auto_resume(*v);
  return s;
}

std::optional<std::string> config_dir(const Overrides& overrides) {
  if (auto dir = child::env_lookup(overrides, "CLAUDE_CONFIG_DIR")) return dir;
  if (auto home = child::env_lookup(overrides, "HOME")) return (std::filesystem::path(*home) / ".claude").string();
  return std::nullopt;
}

// The usual order is a rejected rate_limit_event, an assistant record with the rate_limit error,
// then the result, which arms. If the result comes before any reset time is known, awaiting_reset
// is set and the later event arms instead. Records of other types change nothing.
Decision observe(State& state, const json::Value& record, std::uint64_t now) {
  const auto type = string_member(record, "type");
  if (!type) return Nothing{};
  if (*type == "rate_limit_event") {
    const auto* info = member(record, "rate_limit_info");
    if (!info || !info->is_object()) return Nothing{};
    const auto status_text = string_member(*info, "status");
    if (!status_text) return Nothing{};
    if (*status_text != "rejected") {
      // A stored reset time belongs to a rejection; any other status discards it, so a later error
      // cannot arm with an outdated time.
      state.limit.reset();
      return Nothing{};
    }
    const auto reset = resets_at_ms(*info);
    if (!reset) return Nothing{};
    state.limit = *reset;
    if (state.awaiting_reset) {
      state.awaiting_reset = false;
      return arm(state, *reset, now);
    }
    return Nothing{};
  }
  if (*type == "assistant") {
    if (string_member(record, "error") == std::optional<std::string_view>("rate_limit"))
      state.rate_limit_error_seen = true;
    return Nothing{};
  }
  if (*type == "result") {
    // Reads and clears the flag together, so an error counts only for the turn that this result
    // closes.
    const bool seen = std::exchange(state.rate_limit_error_seen, false);
    if (seen) {
      if (state.limit) return arm(state, *state.limit, now);
      state.awaiting_reset = true;
    } else {
      state.consecutive = 0;
      state.awaiting_reset = false;
    }
  }
  return Nothing{};
}

Decision arm(State& state, std::uint64_t reset, std::uint64_t now) {
  // The limit on firings in a row holds only while nothing waits: messages held back still get an
  // arming beyond it.
  if (state.consecutive < kMaxConsecutive || !state.deferred.empty()) {
    ++state.generation;
    // The later of two times wins. With a reset at 10000, now at 11500 and both delays 2000, the
    // candidates are 12000 and 13500, so it fires at 13500 and never sooner than the minimum delay
    // from now.
    const std::uint64_t fire = std::max(sat_add(reset, state.delay_after_reset_ms), sat_add(now, state.min_delay_ms));
    state.armed = Armed{fire, reset, state.generation};
    return *state.armed;
  }
  // Clearing the arming is enough to stop a sender still waiting on it, because its check also
  // fails when nothing is armed.
  state.armed.reset();
  return GaveUp{};
}

// Reads armed and deferred together, so a caller with a shared State must hold its lock. An
// unarmed state gives the plain idle object, even if messages are present.
json::Value status(const State& state) {
  if (!state.armed) return idle_status({}, {});
  json::Object o;
  o["type"] = "vantory_auto_continue";
  o["state"] = "armed";
  o["fireAtMs"] = state.armed->fire_at_ms;
  o["resetsAtMs"] = state.armed->resets_at_ms;
  json::Array deferred;
  deferred.reserve(state.deferred.size());
  for (const auto& m : state.deferred) {
    json::Object d;
    d["uuid"] = m.uuid;
    if (m.message_id)
      d["messageId"] = *m.message_id;
    else
      d["messageId"] = nullptr;
    d["text"] = m.text;
    d["atMs"] = m.queued_at_ms;
    deferred.push_back(std::move(d));
  }
  o["deferred"] = std::move(deferred);
  o["autoResume"] = state.resumes;
  return o;
}

json::Value idle_status(const std::vector<std::string>& sent, const std::vector<std::string>& dropped) {
  json::Object o;
  o["type"] = "vantory_auto_continue";
  o["state"] = "idle";
  const auto list = [](const std::vector<std::string>& ids) {
    json::Array a;
    for (const auto& id : ids) a.emplace_back(id);
    return a;
  };
  // Empty lists are left out, so a bare idle object means there are no message ids to report.
  if (!sent.empty()) o["sent"] = list(sent);
  if (!dropped.empty()) o["dropped"] = list(dropped);
  return o;
}

// The order is the precedence: managed file, the folder's local settings, its shared settings,
// then the user's. enabled_in stops at the first file that decides, so a local false beats a
// shared true.
std::vector<std::string> settings_files(std::string_view managed, const std::string& cwd,
                                        const std::optional<std::string>& config_dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> files{std::string(managed), (fs::path(cwd) / ".claude" / "settings.local.json").string(),
                                 (fs::path(cwd) / ".claude" / "settings.json").string()};
  if (config_dir) files.push_back((fs::path(*config_dir) / "settings.json").string());
  return files;
}

bool enabled_in(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    const auto text = read_file(f);
    if (!text) continue;
    if (const auto v = setting_in(*text)) return *v;
  }
  // No file decided, so the feature counts as on.
  return true;
}

bool enabled(const std::string& cwd, const std::optional<std::string>& config_dir) {
  return enabled_in(settings_files(kManagedSettings, cwd, config_dir));
}

// An override answers without touching the disk. The lock is held only to copy it out, not during
// the file reads that may follow.
bool resumes(const Ctx& ctx, runtime::Guarded<State>& state) {
  const auto over = state.with([](const State& s) { return s.resume_override; });
  if (over) return *over;
  return enabled(ctx.cwd, ctx.config_dir);
}

// Copies the handles the sender needs out of ChildState, so the coroutine keeps no reference to
// that object. generation must be the number of the arming the sender is to serve.
SenderParts sender_parts(const child::ChildState& state, std::string agent_id, const Ctx& ctx,
                         std::uint64_t generation) {
  SenderParts p;
  p.agent_id = std::move(agent_id);
  p.generation = generation;
  p.ctx = ctx;
  p.state = state.auto_continue;
  p.alive = state.alive;
  p.expected_exit = state.expected_exit;
  p.events = state.events;
  p.stream_ctl = state.stream_ctl;
  p.turn = state.turn;
  p.stdin = state.stdin_queue;
  return p;
}

void start_sender(asio::io_context& io, SenderParts parts) {
  // Copied first, because parts is moved into the coroutine on the next line while the failure log
  // still needs the id.
  std::string agent = parts.agent_id;
  spawn_logged(io, run_sender(std::move(parts)), std::move(agent));
}

}  // namespace auto_continue

namespace child {

void arm_auto_continue(const ChildState& state, const std::string& agent_id, const auto_continue::Ctx& ctx,
                       boost::asio::io_context* io, const auto_continue::Decision& decision) {
  if (std::holds_alternative<auto_continue::GaveUp>(decision)) {
    enginelog::warn("auto_continue_gave_up",
                    fmt::format("agent={} consecutive={}", enginelog::value(agent_id), auto_continue::kMaxConsecutive));
    return;
  }
  const auto* armed = std::get_if<auto_continue::Armed>(&decision);
  if (!armed || !state.auto_continue) return;
  if (!io) {
    // Without a runtime nothing would ever fire: do not hold messages for it.
    state.auto_continue->with([&](auto_continue::State& s) {
      // Only the arming this decision made is undone; a newer one, recognised by its different
      // generation, stays.
      if (s.armed && s.armed->generation == armed->generation) {
        s.armed.reset();
        ++s.generation;
      }
    });
    return;
  }
  auto parts = auto_continue::sender_parts(state, agent_id, ctx, armed->generation);
  auto_continue::spawn_logged(*io, auto_continue::run_armed(std::move(parts), *armed), agent_id);
}

json::Value auto_continue_status(const ChildState& state) {
  if (!state.auto_continue) return auto_continue::idle_status({}, {});
  return state.auto_continue->with([](const auto_continue::State& s) { return auto_continue::status(s); });
}

}  // namespace child

namespace child {

void set_auto_resume(boost::asio::io_context& io, const ChildHandle& child, std::optional<bool> value) {
  if (!child.auto_continue) return;
  // The override is stored before the task is spawned, so the resumes call inside it already sees
  // the new value. An empty value hands the choice back to the settings files.
  child.auto_continue->with([&](auto_continue::State& s) { s.resume_override = value; });
  auto_continue::spawn_logged(io,
                              auto_continue::run_setting(child.auto_continue, child.auto_continue_ctx, child.events,
                                                         child.agent_id, value),
                              child.agent_id);
}

}  // namespace child
