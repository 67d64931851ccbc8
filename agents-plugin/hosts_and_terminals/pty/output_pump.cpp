/*
 * Reads a child's terminal output until it ends or a consumer fails, and turns it into whole UTF-8
 * text. Each read goes to the raw log first, if there is one, then through the decoder, which
 * carries a split character over to the next read. Text that results is shown to the watch
 * callback, then goes either to the replay, which stores it and emits it once subscribed, or
 * straight to the sink while the session is live. The replay's mutex orders the pump's appends
 * against subscribers on other threads.
 */
#include "agents-plugin/hosts_and_terminals/pty/output_pump.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/pty/elapsed.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace pty {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kReadSize = 65536;

// The length a sequence led by `lead` has, or 0 when `lead` leads none.
std::size_t sequence_length(unsigned char lead) {
  // C0 and C1 could lead only overlong forms, and F5 upwards would pass U+10FFFF, so none of them
  // counts as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Where the incomplete sequence that ends `data` begins, or data.size() when
// it ends on a whole character (or on bytes that are invalid anyway).
std::size_t incomplete_tail(std::string_view data) {
  // The longest sequence has four bytes, so an incomplete one has at most three.
  const std::size_t back = data.size() < 3 ? data.size() : 3;
  for (std::size_t i = 1; i <= back; ++i) {
    const std::size_t at = data.size() - i;
    const auto byte = static_cast<unsigned char>(data[at]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = sequence_length(byte);
    // True for ASCII and invalid leads, where need is 0, and for a sequence with all its bytes, as
    // in C3 A9 with need 2 and i 2.
    if (need <= i) return data.size();
    std::size_t maximal = 0;
    // Held back only if everything from the lead to the end is a prefix that more bytes could
    // complete. E2 82 is kept for the next read, while E0 80 can never become valid and is left to
    // be replaced now.
    if (kit::utf8_sequence(data.substr(at), maximal) == 0 && maximal == i) return at;
    return data.size();
  }
  return data.size();
}

void append_lossy(std::string_view body, std::string& out) {
  if (kit::valid_utf8(body)) {
    out.append(body);
    return;
  }
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t run = at;
    while (run < body.size() && static_cast<unsigned char>(body[run]) < 0x80) ++run;
    out.append(body.substr(at, run - at));
    at = run;
    if (at == body.size()) break;
    std::size_t maximal = 1;
    // On failure, maximal tells how many bytes one U+FFFD stands for, so the bytes after them are
    // looked at afresh and valid text there survives.
    const std::size_t len = kit::utf8_sequence(body.substr(at), maximal);
    if (len > 0) {
      out.append(body.substr(at, len));
      at += len;
    } else {
      out.append(kReplacement);
      at += maximal;
    }
  }
}

std::string duration_ms(const std::optional<SpawnMarks::Clock::time_point>& from,
                        const std::optional<SpawnMarks::Clock::time_point>& to) {
  if (!from || !to) return "-";
  return fmt::format("{}", static_cast<std::uint64_t>(elapsed_ms(*to, *from)));
}

template <class T>
std::string or_dash(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("-");
}

// The raw byte log of VANTORY_LOG_PTY, or -1 when none is asked for or it
// could not be opened.
int open_raw_log() {
  // The file is opened with O_APPEND, so pumps that share it add to its end, and with O_CLOEXEC,
  // so programs executed later don't inherit it.
  const std::string name = std::string(vantory_names::kPrefix) + "LOG_PTY";
  const char* path = ::getenv(name.c_str());
  if (path == nullptr) return -1;
  // 0600: the log holds everything the terminal showed, sign-in codes included
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    applog::warn(fmt::format("{}={} could not be opened: {}", name, path, std::strerror(errno)), "");
    return -1;
  }
  applog::debug(fmt::format("logging raw PTY bytes to {}", path), "");
  return fd;
}

void log_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal can interrupt the write before any byte is taken, so it is tried again. A short
    // write goes round the loop with the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the rest of this chunk is lost to the log only
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string decode_utf8_carry(std::string_view bytes, std::string& carry) {
  std::string joined;
  std::string_view data = bytes;
  if (!carry.empty()) {
    // data is only a view, so joined has to own the combined bytes until the function returns.
    // With C3 carried and A9 read, it holds the whole é.
    joined = std::move(carry);
    joined.append(bytes);
    data = joined;
  }
  // A moved-from string has an unspecified value, so it is emptied before the new tail is stored.
  carry.clear();
  const std::size_t tail = incomplete_tail(data);
  std::string out;
  out.reserve(tail);
  append_lossy(data.substr(0, tail), out);
  carry.assign(data.substr(tail));
  return out;
}

bool RawReplay::append(std::string_view text, const ChunkSink& emit) {
  std::lock_guard lock(mutex_);
  // The size is checked before the text is added, so a chunk can grow past kChunk by the length of
  // one append.
  if (!chunks_.empty() && chunks_.back().size() < kChunk) {
    chunks_.back().append(text);
  } else {
    chunks_.emplace_back(text);
  }
  total_ += text.size();
  if (total_ > cap_) {
    // Dropping part of a chunk only moves head_offset_, which avoids shifting its bytes. With a
    // cap of 4000, a first chunk of 4096 and head_offset_ at 96, adding 100 bytes makes total_
    // 4100; the offset becomes 196 and total_ returns to 4000.
    std::size_t excess = total_ - cap_;
    while (excess > 0 && !chunks_.empty()) {
      const std::size_t left = chunks_.front().size() - head_offset_;
      if (left <= excess) {
        excess -= left;
        total_ -= left;
        chunks_.pop_front();
        head_offset_ = 0;
      } else {
        head_offset_ += excess;
        total_ -= excess;
        excess = 0;
      }
    }
    // start at a character boundary
    while (!chunks_.empty()) {
      const std::string& first = chunks_.front();
      // The cut can fall inside a character, whose remaining bytes may run into the next chunk,
      // hence the outer loop. This can leave slightly less than the cap.
      while (head_offset_ < first.size() && (static_cast<unsigned char>(first[head_offset_]) & 0xC0) == 0x80) {
        ++head_offset_;
        --total_;
      }
      if (head_offset_ < first.size()) break;
      chunks_.pop_front();
      head_offset_ = 0;
    }
  }
  // Emitting under the lock keeps a subscriber from slipping in between storing and sending, which
  // would lose or repeat text. The sink must not call back into this object, because the mutex
  // isn't recursive.
  if (subscribed_ && !emit(text)) return false;
  return true;
}

bool RawReplay::subscribe(const ChunkSink& send) {
  std::lock_guard lock(mutex_);
  // The offset applies to the first chunk only. Sending doesn't empty the replay, so a later
  // subscribe() sends the held text again.
  std::size_t offset = head_offset_;
  for (const std::string& chunk : chunks_) {
    if (!send(std::string_view(chunk).substr(offset))) return false;
    offset = 0;
  }
  subscribed_ = true;
  return true;
}

void RawReplay::subscribe_joined(const ChunkSink& send) {
  std::lock_guard lock(mutex_);
  if (!subscribed_ && total_ > 0) (void)send(joined());
  subscribed_ = true;
}

void RawReplay::unsubscribe() {
  std::lock_guard lock(mutex_);
  subscribed_ = false;
}

std::size_t RawReplay::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::string RawReplay::contents() const {
  std::lock_guard lock(mutex_);
  return joined();
}

// Takes no lock itself, because its callers already hold mutex_ and locking it twice would be
// undefined.
std::string RawReplay::joined() const {
  std::string out;
  out.reserve(total_);
  std::size_t offset = head_offset_;
  for (const std::string& chunk : chunks_) {
    out.append(std::string_view(chunk).substr(offset));
    offset = 0;
  }
  return out;
}

std::string spawn_timeline_fields(const SpawnMarks& marks, SpawnMarks::Clock::time_point now) {
  // The total runs from the earlier of attach_begin and session_up. With the attach at 5 ms, the
  // session at 3 ms and now at 50 ms, it is 47.
  std::optional<SpawnMarks::Clock::time_point> began = marks.attach_begin;
  if (marks.session_up && (!began || *marks.session_up < *began)) began = marks.session_up;
  const std::uint64_t total = began ? static_cast<std::uint64_t>(elapsed_ms(now, *began)) : 0;
  std::string fields = fmt::format(
      "agent={} remote={} first_launch={} create_to_attach_ms={} clone_wait_ms={} spawn_ms={} "
      "pty_first_output_ms={} total_ms={} remote_io_ms={} transport={}",
      marks.agent_id, marks.remote, marks.first_launch, duration_ms(marks.created, marks.attach_begin),
      duration_ms(marks.attach_begin, marks.spawn_start), duration_ms(marks.spawn_start, marks.session_up),
      duration_ms(marks.session_up, now), total, or_dash(marks.remote_io_ms), or_dash(marks.transport));
  if (marks.via) fields += fmt::format(" via={}", *marks.via);
  fields += fmt::format(" plan={} plan_ms={}", or_dash(marks.plan), or_dash(marks.plan_ms));
  return fields;
}

void pump_output(kit::pty::Reader reader, PumpSetup setup) {
  const int raw_log = open_raw_log();
  std::string carry;
  std::string buffer(kReadSize, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    const std::string_view bytes(buffer.data(), *n);
    if (raw_log >= 0) log_raw(raw_log, bytes);
    const std::string text = decode_utf8_carry(bytes, carry);
    // A read that holds only part of a character yields no text; it must not reach the sink as an
    // empty chunk or count as the first output.
    if (text.empty()) continue;
    if (setup.timeline) {
      // The exchange empties the optional, so later chunks log no second line.
      const SpawnMarks marks = *std::exchange(setup.timeline, std::nullopt);
      applog::info("spawn_timeline", spawn_timeline_fields(marks, SpawnMarks::Clock::now()));
    }
    // Runs ahead of the live check, so a retired session's output is still watched. With a replay
    // set, the live flag isn't consulted at all.
    if (setup.watch) setup.watch(text);
    if (setup.replay) {
      if (!setup.replay->append(text, setup.emit)) break;
    } else if (setup.live && setup.live->load()) {
      if (!setup.emit(text)) break;
    }
  }
  if (raw_log >= 0) ::close(raw_log);
}

void name_this_thread(std::string_view name) {
  // pthread_setname_np refuses a longer name instead of cutting it. The copy also supplies the
  // terminating null that a string_view may lack.
  const std::string kept(name.substr(0, 15));  // Linux keeps 15 bytes of a thread's name
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

std::expected<void, std::string> spawn_output_pump(kit::pty::Reader reader, PumpSetup setup,
                                                   std::string_view thread_name) {
  try {
    // The detached thread can outlive the caller, so it owns the reader, the setup and a copy of
    // the name. Whatever the callbacks refer to must live as long as the thread does.
    std::thread([reader = std::move(reader), setup = std::move(setup), name = std::string(thread_name)]() mutable {
      name_this_thread(name);
      pump_output(std::move(reader), std::move(setup));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn pty reader thread: {}", e.what()));
  }
  return {};
}

}  // namespace pty
