// The output side of a pty session: the thread that reads everything the
// child writes to its terminal and hands it on as whole UTF-8 text chunks,
// the bounded replay of a raw session's recent output, and the one line that
// tells how long an agent took from its creation to its first output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/pty/pty.hpp"

namespace pty {

// Hands one chunk of text to the page ({"chunk": text} under the session's
// data event); false when the emit failed (the page is gone).
using ChunkSink = std::function<bool(std::string_view chunk)>;

// Decodes as much of `carry` followed by `bytes` as forms UTF-8: an invalid
// sequence becomes U+FFFD, an incomplete sequence at the very end stays in
// `carry` for the next call.
std::string decode_utf8_carry(std::string_view bytes, std::string& carry);

// The most recent output of a raw session, held until someone subscribes,
// so that a sign-in link printed before the page looked is not lost.
class RawReplay {
 public:
  static constexpr std::size_t kCap = 131072;  // 128 KiB
  static constexpr std::size_t kChunk = 4096;  // small reads are merged up to this

  explicit RawReplay(std::size_t cap = kCap) : cap_(cap) {}

  // Appends `text`, trims the front to the cap at a character boundary, and
  // emits `text` through `emit` when subscribed, all under the lock. False
  // when the emit failed.
  bool append(std::string_view text, const ChunkSink& emit);
  // Sends what is held through `send`, chunk by chunk, and marks the replay
  // subscribed, under the same lock: the subscriber sees every byte once, in
  // order. False (and not subscribed) when a send failed.
  bool subscribe(const ChunkSink& send);
  // The page's subscribe: unless already subscribed, what is held sent
  // through `send` as one text (when anything is held; a failed send is
  // passed over), then marked subscribed, under the same lock. A subscriber
  // that joins a subscribed replay gets nothing again: the page has it.
  void subscribe_joined(const ChunkSink& send);
  // Output is held again, not sent, until the next subscribe.
  void unsubscribe();

  std::size_t total() const;
  std::string contents() const;

 private:
  std::string joined() const;  // what is held, in order; under the lock

  mutable std::mutex mutex_;  // guards all below; taken after the sessions lock
  std::deque<std::string> chunks_;
  std::size_t head_offset_ = 0;  // bytes of the first chunk already dropped
  std::size_t total_ = 0;        // bytes held
  std::size_t cap_;
  bool subscribed_ = false;
};

// The marks of an agent's way from creation to its first session that the
// pump reports, filled by the launch and the attach.
struct SpawnMarks {
  using Clock = std::chrono::steady_clock;
  std::string agent_id{};
  std::optional<Clock::time_point> created{};
  std::optional<Clock::time_point> attach_begin{};
  std::optional<Clock::time_point> spawn_start{};
  std::optional<Clock::time_point> session_up{};
  std::optional<std::uint64_t> remote_io_ms{};
  std::optional<std::string> plan{};
  std::optional<std::uint64_t> plan_ms{};
  std::optional<std::string> transport{};
  std::optional<std::string> via{};
  bool remote = false;
  bool first_launch = false;
};

// The fields of the spawn_timeline line at `now` ("agent=a1 remote=false
// ... plan_ms=-"); unset marks give "-".
std::string spawn_timeline_fields(const SpawnMarks& marks, SpawnMarks::Clock::time_point now);

struct PumpSetup {
  ChunkSink emit{};
  std::shared_ptr<std::atomic<bool>> live{};  // false: the session was retired, output is dropped
  std::shared_ptr<RawReplay> replay{};        // raw sessions only
  std::function<void(std::string_view text)> watch{};  // the mosh watchdog's look at each chunk
  std::optional<SpawnMarks> timeline{};       // logged once, at the first output
};

// Reads `reader` until the end of output or a failed emit. With
// VANTORY_LOG_PTY set, every byte read is appended to that file too (created
// readable by the user only: the terminal shows sign-in codes and tokens).
void pump_output(kit::pty::Reader reader, PumpSetup setup);

// Starts pump_output on a detached thread named `thread_name` (cut to the 15
// bytes Linux keeps), or the error of the thread's start.
std::expected<void, std::string> spawn_output_pump(kit::pty::Reader reader, PumpSetup setup,
                                                   std::string_view thread_name);

inline constexpr std::string_view kPtyReaderThread = "vantory-pty-reader";
inline constexpr std::string_view kLoginPtyReaderThread = "vantory-login-pty-reader";

// Names the calling thread `name`, cut to 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace pty
