#include "agents-plugin/hosts_and_terminals/command_run/watcher.hpp"

#include <charconv>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/ops.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"
#include "kit/capture.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace command_run {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kEndChars = 15000;
constexpr std::size_t kWholeChars = 30000;
constexpr std::size_t kFetchCap = 262144;

// Prints the chunk files whole when nothing was dropped and they fit, else
// their first and last bytes, after a header line with the counts.
constexpr std::string_view kFetchScript =
    "d=$1; h=$2; t=$3; w=$4\n"
    "cd \"$d\" || exit 1\n"
    "set -- $(ls | sed -n 's/^o\\.\\([0-9][0-9]*\\)$/\\1/p' | sort -n | sed 's/^/o./')\n"
    "[ \"$#\" -gt 0 ] || set -- /dev/null\n"
    "g=$(cat gone 2>/dev/null); g=${g:-0}\n"
    "k=$(cat \"$@\" | wc -c | tr -d ' ')\n"
    "if [ -f done ]; then n=$(cat done); else n=$((g+k)); fi\n"
    "if [ \"$g\" -eq 0 ] && [ \"$k\" -le \"$w\" ]; then\n"
    "  printf 'total=%s head=%s tail=0\\n' \"$n\" \"$k\"\n"
    "  cat \"$@\" | head -c \"$k\"\n"
    "else\n"
    "  printf 'total=%s head=%s tail=%s\\n' \"$n\" \"$h\" \"$t\"\n"
    "  cat \"$@\" | head -c \"$h\"\n"
    "  cat \"$@\" | tail -c \"$t\"\n"
    "fi\n";

bool wt_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t wt_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += wt_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

// Byte offset of character `index` (the end when there are fewer).
std::size_t wt_char_offset(std::string_view text, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (wt_continuation(static_cast<unsigned char>(text[at]))) continue;
    if (seen == index) return at;
    ++seen;
  }
  return text.size();
}

std::string_view wt_first_chars(std::string_view text, std::size_t n) {
  return text.substr(0, wt_char_offset(text, n));
}

std::string_view wt_last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = wt_chars(text);
  if (total <= n) return text;
  return text.substr(wt_char_offset(text, total - n));
}

// Length of the UTF-8 character starting at `at` (valid text).
std::size_t wt_char_len(std::string_view text, std::size_t at) {
  std::size_t len = 1;
  while (at + len < text.size() && wt_continuation(static_cast<unsigned char>(text[at + len]))) ++len;
  return len;
}

std::string wt_strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c != '\x1b') {
      out.push_back(c);
      ++at;
      continue;
    }
    if (at + 1 >= text.size()) break;  // a lone ESC at the end
    const char kind = text[at + 1];
    at += 2;
    if (kind == '[') {
      while (at < text.size() && !(text[at] >= '@' && text[at] <= '~')) ++at;
      if (at < text.size()) ++at;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      while (at < text.size()) {
        if (text[at] == '\x07') {
          ++at;
          break;
        }
        if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '\\') {
          at += 2;
          break;
        }
        ++at;
      }
    } else if (kind == '#' || kind == '%' || kind == '(' || kind == ')' || kind == '*' || kind == '+') {
      if (at < text.size()) at += wt_char_len(text, at);
    } else if (static_cast<unsigned char>(kind) >= 0x80) {
      // ESC and a multi-byte character: the whole character goes.
      while (at < text.size() && wt_continuation(static_cast<unsigned char>(text[at]))) ++at;
    }
  }
  return out;
}

std::string wt_strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 32 && c != 8 && c != 9 && c != 10 && c != 13) continue;
    if (c == 127) continue;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && at + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++at;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string_view wt_trim_end(std::string_view text) {
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::optional<std::uint64_t> wt_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void wt_sleep(milliseconds how_long) {
  if (how_long.count() > 0) std::this_thread::sleep_for(how_long);
}

struct Fetch {
  Fetched got;
  bool failed = false;
};

Fetch wt_fetch(const RunTarget& target, std::string_view run_dir, milliseconds limit) {
  const auto fail = [](std::string_view why) {
    applog::warn("gui.command_fetch_failed", fmt::format("err={}", why));
    return Fetch{{}, true};
  };
  auto command = shell_command(target.box, kFetchScript, {std::string(run_dir), "15000", "15000", "262016"});
  subprocess::CaptureBudget budget;
  budget.timeout = limit;
  budget.stdout_cap = kFetchCap;
  budget.stderr_cap = kFetchCap;
  auto ran = subprocess::capture_until(command, std::nullopt, budget);
  if (!ran) return fail(ran.error().kind == subprocess::CaptureError::Kind::TimedOut ? "fetchTimedOut" : "fetchFailed");
  if (ran->status.code() == 255) return fail("hostUnreachable");
  if (!ran->status.success() || ran->stdout_truncated) return fail("fetchFailed");
  auto parsed = parse_fetch(ran->stdout_bytes);
  if (!parsed) return fail(parsed.error());
  return Fetch{std::move(*parsed), false};
}

}  // namespace

std::string clean_output(std::string_view bytes) {
  const std::string text = wt_strip_controls(wt_strip_escapes(kit::lossy_utf8(bytes)));
  std::vector<std::string> lines;
  auto walk = rendered_lines(text);
  while (auto line = walk.next()) lines.push_back(std::move(*line));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::expected<Fetched, std::string> parse_fetch(std::string_view stdout_bytes) {
  const auto nl = stdout_bytes.find('\n');
  const std::string_view header = stdout_bytes.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : stdout_bytes.substr(nl + 1);
  std::optional<std::uint64_t> head, tail, total;
  for (const std::string_view word : split_words(header)) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = word.substr(0, eq);
    const auto value = wt_unsigned(word.substr(eq + 1));
    if (key == "head")
      head = value;
    else if (key == "tail")
      tail = value;
    else if (key == "total")
      total = value;
  }
  if (!head || !tail || !total) return std::unexpected(std::string("fetchFailed"));
  Fetched got;
  if (*tail == 0) {
    got.head = std::string(body);
  } else {
    const std::size_t head_len = std::min<std::uint64_t>(*head, body.size());
    got.head = std::string(body.substr(0, head_len));
    const std::string_view rest = body.substr(head_len);
    got.tail = std::string(rest.substr(0, std::min<std::uint64_t>(*tail, rest.size())));
    got.truncated = true;
  }
  got.total = std::max<std::uint64_t>(*total, got.head.size() + got.tail.size());
  return got;
}

Shaped shape_output(const Fetched& fetched) {
  if (fetched.truncated) {
    const std::string head = std::string(wt_first_chars(clean_output(fetched.head), kEndChars));
    std::string_view tail = fetched.tail;
    if (const auto nl = tail.find('\n'); nl != std::string_view::npos && nl + 1 != tail.size())
      tail.remove_prefix(nl + 1);
    const std::string cleaned = clean_output(tail);
    std::string_view kept = cleaned;
    while (!kept.empty() && kept.front() == '\n') kept.remove_prefix(1);
    kept = wt_last_chars(kept, kEndChars);
    const std::uint64_t used = fetched.head.size() + tail.size();
    const std::uint64_t omitted = fetched.total > used ? fetched.total - used : 0;
    const std::string marker = fmt::format("… {} bytes truncated … ({} bytes in all)", omitted, fetched.total);
    return {fmt::format("{}\n{}\n{}", head, marker, kept), true};
  }
  std::string whole = clean_output(fetched.head);
  const std::size_t chars = wt_chars(whole);
  if (chars <= kWholeChars) return {std::move(whole), false};
  return {fmt::format("{}\n… [{} characters truncated] …\n{}", wt_first_chars(whole, kEndChars), chars - kWholeChars,
                      wt_last_chars(whole, kEndChars)),
          true};
}

bool shows_prompt(std::string_view screen, std::uint32_t cursor_row) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (true) {
    const auto nl = screen.find('\n', at);
    lines.push_back(screen.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::size_t last = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!kit::trim_white_space(lines[i]).empty()) {
      last = i;
      break;
    }
  }
  if (last == lines.size() || last != cursor_row) return false;
  const std::string_view line = wt_trim_end(lines[last]);
  if (line.empty()) return false;
  std::string lower(line);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view ask : {"(y/n)", "[y/n]", "(yes/no)", "[yes/no]"}) {
    if (lower.find(ask) != std::string::npos) return true;
  }
  const char end = line.back();
  return end == ':' || end == '>' || end == '?';
}

void watch_run(RunServices& services, const WatchedRun& run) {
  const std::string agent = enginelog::value(run.agent_id);  // as the log lines name it
  const Timing& timing = services.timing();
  const milliseconds poll = run.target.remote ? timing.poll_remote : timing.poll_local;
  const auto started = Clock::now();
  auto last_ok = started;
  std::uint64_t size_at_change = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cursor_at_change;
  auto changed_at = started;
  bool judged = false;
  std::optional<std::string> reason;
  bool prev_down = false;  // dead or gone at the previous poll
  std::optional<Clock::time_point> cancel_seen;
  bool interrupted = false;
  bool killed = false;
  bool lost = false;
  Observation ending;

  while (true) {
    if (run.cancel->load(std::memory_order_acquire) && !killed) {
      if (!cancel_seen) cancel_seen = Clock::now();
      if (!interrupted) interrupted = interrupt(run.target, run.pane_id).has_value();
      if (Clock::now() - *cancel_seen >= timing.escalate) killed = kill_pane(run.target, run.pane_id).has_value();
    }
    auto seen = observe(run.target, run.run_dir, run.pane_id);
    if (!seen) {
      if (Clock::now() - last_ok >= timing.lost) {
        lost = true;
        break;
      }
      wt_sleep(poll);
      continue;
    }
    last_ok = Clock::now();
    const bool down = seen->pane_gone || seen->pane_dead;
    if (seen->exit || (down && prev_down)) {
      ending = *seen;
      break;
    }
    prev_down = down;
    if (seen->size != size_at_change || (seen->cursor && seen->cursor != cursor_at_change)) {
      size_at_change = seen->size;
      if (seen->cursor) cursor_at_change = seen->cursor;
      changed_at = Clock::now();
      judged = false;
      if (reason) {
        reason.reset();
        note_needs_input(services.runs(), services.events(), agent, run.run_id, std::nullopt);
      }
    } else if (!judged && !reason && Clock::now() - changed_at >= timing.quiet) {
      std::optional<std::string> found;
      bool settled = true;
      if (seen->pane_gone) {
      } else if (seen->alternate_on) {
        found = "alternate";
      } else if (auto screen = capture_with_cursor(run.target, run.pane_id)) {
        if (shows_prompt(screen->text, screen->cursor_row)) found = "prompt";
      } else {
        settled = false;
      }
      if (found) {
        reason = found;
        note_needs_input(services.runs(), services.events(), agent, run.run_id, *found);
      }
      if (settled) judged = true;
    }
    wt_sleep(poll);
  }

  Fetch fetched;
  if (!lost) {
    bool done = ending.done.has_value();
    const auto waiting = Clock::now();
    bool piped_off = false;
    while (!done) {
      const auto spent = Clock::now() - waiting;
      if (spent >= timing.collector_late) {
        applog::warn("gui.command_collector_late", fmt::format("wait_ms={}", timing.collector_late.count()));
        break;
      }
      if (spent >= timing.pipe_off && !piped_off) {
        pipe_off(run.target, run.pane_id);
        piped_off = true;
      }
      wt_sleep(std::min(poll, std::chrono::ceil<milliseconds>(timing.collector_late - spent)));
      if (auto again = observe(run.target, run.run_dir, run.pane_id); again && again->done) done = true;
    }
    fetched = wt_fetch(run.target, run.run_dir, timing.fetch);
    remove_run_dir(run.target.box, run.run_dir);
    if (!ending.pane_gone && ending.pane_dead) (void)kill_pane(run.target, run.pane_id);
  }

  const auto duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - started).count());
  const bool cancelled = cancel_seen.has_value();
  if (cancelled)
    applog::info("gui.command_cancelled",
                 fmt::format("agent={} run={} escalated={}", agent, run.run_id, killed ? "true" : "false"));
  if (!services.agent_exists(run.agent_id)) {
    services.runs().remove(run.run_id);
    applog::info("gui.command_dropped", fmt::format("agent={} run={} reason=agentClosed", agent, run.run_id));
    return;
  }

  Shaped shaped;
  std::optional<std::string> note;
  std::optional<std::int32_t> exit_code;
  std::uint64_t total = 0;
  if (lost) {
    note = fmt::format("Lost connection to {}", run.host_label.value_or("the remote host"));
    applog::warn("gui.command_failed", fmt::format("agent={} run={} err=hostUnreachable", agent, run.run_id));
  } else {
    exit_code = ending.exit;
    if (!fetched.failed) {
      shaped = shape_output(fetched.got);
      total = fetched.got.total;
    }
    if (!exit_code && !cancelled)
      note = "Command ended without an exit status";
    else if (fetched.failed)
      note = "Output could not be read";
  }
  applog::info(
      "gui.command_finished",
      fmt::format("agent={} run={} exit={} cancelled={} took_ms={} out_chars={} truncated={} total_bytes={} "
                  "retained_bytes={}",
                  agent, run.run_id, exit_code ? std::to_string(*exit_code) : "none", cancelled ? "true" : "false",
                  duration_ms, wt_chars(shaped.output), shaped.truncated ? "true" : "false", total,
                  fetched.got.head.size() + fetched.got.tail.size()));
  const auto copy = services.runs().update(run.run_id, [&](RunEntry& entry) {
    RunRecord& r = entry.record;
    r.state = RunState::finished;
    r.exit_code = exit_code;
    r.cancelled = cancelled;
    r.output = shaped.output;
    r.duration_ms = duration_ms;
    r.note = note;
    r.truncated = shaped.truncated;
    r.total_bytes = total;
  });
  if (copy) emit_run(services.events(), run.agent_id, *copy);
}

void start_watcher(std::shared_ptr<RunServices> services, WatchedRun run) {
  std::thread([services = std::move(services), run = std::move(run)] { watch_run(*services, run); }).detach();
}

}  // namespace command_run
