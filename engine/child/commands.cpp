/*
 * Shared pieces of the command path to a child: building errors and failure answers, queueing
 * stdin lines, making ids, and reading snapshots from the handle's shared slots. A line goes
 * through push_stdin_line, whose queue outcome push_result turns into success, a busy error or a
 * plain error; display_text later turns either error into words. The history part reserves
 * uniquely named scratch files and records them in their area.
 */
#include "engine/child/commands.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/clock.hpp"

namespace child {

std::unexpected<CommandError> plain_error(std::string_view text) {
  return std::unexpected(CommandError{PlainError{std::string(text)}});
}

std::unexpected<CommandError> busy_error() { return std::unexpected(CommandError{ChildBusy{}}); }

std::string log_agent_pid(const ChildHandle& child) {
  return fmt::format("agent={} pid={}", enginelog::value(child.agent_id), child.pid);
}

CommandResult<void> push_result(PushOutcome outcome) {
  switch (outcome) {
    case PushOutcome::Sent:
      return {};
    case PushOutcome::Refused:
      return busy_error();
    case PushOutcome::Closed:
      break;
  }
  // A closed queue gives a plain error with fixed text, kept apart from the busy error so that
  // callers can tell the two with is_child_busy.
  return plain_error(kStdinClosedText);
}

// {"type":"control_response","response":{"subtype":"error","request_id":<id>,"error":<text>}}
json::Value control_response_failure(std::string_view request_id, std::string_view text) {
  json::Object response;
  response["subtype"] = "error";
  response["request_id"] = request_id;
  response["error"] = text;
  json::Object o;
  o["type"] = "control_response";
  o["response"] = std::move(response);
  return o;
}

std::optional<std::string> mcp_unavailable_reason(const Driver& driver) {
  // Only a Muse driver yields a reason; nullopt for the others means this check raises no
  // objection.
  if (std::holds_alternative<Muse>(driver)) return fmt::format("mcp is not available on a {} {}", "muse", "thread");
  return std::nullopt;
}

std::string display_text(const CommandError& e) {
  if (is_child_busy(e)) return std::string(kChildBusyText);
  // Past the busy check the error must hold a PlainError, as std::get throws for any other
  // alternative.
  return std::get<PlainError>(e).text;
}

std::string random_uuid() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already received until all 16 are there.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel randomness: fall back to the library's generator.
      std::random_device rd;
      // Rewrites the whole array, including bytes the kernel had already delivered, so breaking
      // out leaves no byte unset.
      for (auto& byte : b) byte = static_cast<unsigned char>(rd());
      break;
    }
  }
  // Only the high bits are forced and the rest stay random: 0xAB becomes 0x4B here, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string message_text(const json::Value& content) {
  // Content is either a plain string, returned whole, or an array of blocks; any other kind gives
  // an empty text.
  if (const auto* s = content.if_string()) return std::string(*s);
  const auto* arr = content.if_array();
  if (!arr) return {};
  std::string out;
  bool first = true;
  for (const auto& el : *arr) {
    const auto* obj = el.if_object();
    if (!obj) continue;
    const auto type = obj->find("type");
    if (type == obj->end() || !type->value().is_string() || type->value().get_string() != "text") continue;
    const auto text = obj->find("text");
    if (text == obj->end() || !text->value().is_string()) continue;
    // A flag rather than a test for empty output, so an empty first block still counts: texts ""
    // and "b" give "\nb", while "a", an image and "b" give "a\nb".
    if (!first) out.push_back('\n');
    first = false;
    out.append(text->value().get_string());
  }
  return out;
}

CommandResult<void> push_stdin_line(const StdinQueue& queue, std::string line) {
  const std::string batch[1] = {std::move(line)};
  // The line travels as a batch of one, and a refusal by the queue reaches the caller as the busy
  // error.
  return push_result(queue.push_lines(batch, /*bounded=*/true));
}

std::string next_request_id(const ChildHandle& child) {
  // fetch_add returns the value before the increment, so concurrent callers get different numbers:
  // with pid 4242 and the counter at 5, the id is "vantory-4242-5" and 6 remains.
  const std::uint64_t n = child.request_seq->fetch_add(1);
  return fmt::format("vantory-{}-{}", child.pid, n);
}

std::string_view send_route_word(SendRoute route) {
  switch (route) {
    case SendRoute::into_turn:
      return "turn";
    case SendRoute::held:
      return "queued";
    case SendRoute::new_turn:
      break;
  }
  return "newTurn";
}

bool is_working(const ChildHandle& child) { return is_busy(child); }

std::shared_ptr<const json::Value> init_record(const ChildHandle& child) { return child.init_record->copy(); }

// The caller gets its own copy, which later changes to the child's list do not reach.
std::vector<protocol::ModelChoice> models_snapshot(const ChildHandle& child) { return child.models->copy(); }

void emit(const ChildHandle& child, protocol::ServerMsg msg) { emit(*child.events, std::move(msg)); }

EventReceiver subscribe(const ChildHandle& child) { return child.events->subscribe(); }

}  // namespace child

namespace history {

namespace {

// One counter for the whole process, so two names made in the same nanosecond still differ, even
// across areas.
std::atomic<std::uint64_t> g_scratch_counter{0};

}  // namespace

std::expected<std::filesystem::path, std::error_code> reopen_scratch_name(ScratchArea& area) {
  std::error_code ec;
  std::filesystem::create_directories(area.dir, ec);
  if (ec) return std::unexpected(ec);
  if (!std::filesystem::is_directory(area.dir, ec)) {
    // When the path exists but is something else, ec is clear, so an error has to be supplied.
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch is taken as 0 instead of wrapping to a huge unsigned number.
  const unsigned __int128 wall = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  // fmt has no 128-bit integer argument on every build: write the digits by hand.
  std::string wall_text;
  unsigned __int128 rest = wall;
  // Digits come out lowest first and are put in front; the do-while makes a value of 0 print as
  // "0" instead of nothing.
  do {
    wall_text.insert(wall_text.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  const std::filesystem::path path =
      area.dir / fmt::format("reopen-{}-{}-{}", ::getpid(), wall_text, g_scratch_counter.fetch_add(1));
  // O_EXCL makes an existing name fail instead of being reused, so success means this call created
  // the file; mode 0600 limits it to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  ::close(fd);
  // Recorded only after the file exists; the empty file stays on disk after the close and keeps
  // the name taken.
  area.reserved.push_back(path);
  return path;
}

}  // namespace history
