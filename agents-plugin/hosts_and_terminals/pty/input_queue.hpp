// The input side of a pty session: a bounded queue the input command appends
// keystrokes and pastes to, and the writer thread that feeds them to the
// terminal, so that a child that does not read stalls only that thread.
#pragma once

#include <condition_variable>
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

class PtyInput {
 public:
  static constexpr std::size_t kCap = 1048576;  // 1 MiB pending at most

  explicit PtyInput(std::string session, std::size_t cap = kCap) : session_(std::move(session)), cap_(cap) {}

  // Queues `bytes` for the writer, or the refusal: the failed write's text,
  // "pty input closed", or "ptyBackpressure" while the queue is full (an
  // empty queue takes a push of any size).
  std::expected<void, std::string> push(std::string bytes);
  // Closes the queue for good and drops what is pending, counting it in the
  // log. Later calls do nothing.
  void close_and_discard();

  // The writer's side: the next chunk, waiting for one; none once closed.
  std::optional<std::string> next_chunk();
  // The writer's failed write: kept for later pushes, then the queue closes.
  void fail(std::string error);

  const std::string& session() const { return session_; }
  std::size_t queued() const;

 private:
  const std::string session_;
  mutable std::mutex mutex_;  // guards all below; never held across a write to the pty
  std::condition_variable wakeup_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  std::size_t cap_;
  bool closed_ = false;
  bool backpressure_logged_ = false;
  std::optional<std::string> write_error_;
};

// Writes one chunk to the terminal, or the error's text.
using PtyWrite = std::function<std::expected<void, std::string>(std::string_view bytes)>;

inline constexpr std::string_view kPtyWriterThread = "vantory-pty-writer";

// Starts the detached writer thread of `input`, writing with `writer`; the
// error has the context "spawn pty writer thread".
std::expected<void, std::string> spawn_input_writer(std::shared_ptr<PtyInput> input, kit::pty::Writer writer);
std::expected<void, std::string> spawn_input_writer(std::shared_ptr<PtyInput> input, PtyWrite write);

}  // namespace pty
