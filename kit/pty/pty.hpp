// Programs in a pseudo-terminal: a sized terminal pair, a child started on its
// secondary side as the leader of a new session (the terminal is its
// controlling terminal and its standard streams), a reader and a writer of the
// primary side, resizes, a killer of the child's process group and the wait
// for the child's end.
//
// Descriptors are close-on-exec; the reader and the writer hold duplicates of
// the primary side of their own, so each may outlive the Pair and be used on a
// thread of its own. Every call blocks only as its name says (read, write,
// wait).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/io_error.hpp"
#include "kit/spawn_gate.hpp"

namespace kit::pty {

struct Size {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// Reads what the child writes to its terminal.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Blocks until output is there; 0 once no process holds the secondary side
  // any more (the terminal's end of output).
  kit::IoResult<std::size_t> read(char* buffer, std::size_t size);
  // Whether a read would not block (output there, or its end) within `wait`.
  bool readable_within(std::chrono::milliseconds wait) const;

 private:
  int fd_ = -1;  // a duplicate of the primary side, owned
};

// Writes what the child reads from its terminal (keystrokes).
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Writes all of `bytes` (blocks while the terminal's input queue is full).
  kit::IoResult<void> write_all(std::string_view bytes);

 private:
  int fd_ = -1;  // a duplicate of the primary side, owned
};

// The process state shared by a Child, its killers and its waiter.
struct ChildState;

// Ends the child's process group. Copies share the child; a call after the
// child was waited for does nothing, so a later process that took the number
// is never signalled.
class Killer {
 public:
  explicit Killer(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  // SIGKILL to the child's process group (its session's first group).
  void kill() const;
  // `sig` to the child alone, while it is not reaped; whether it was sent.
  bool signal(int sig) const;

 private:
  std::shared_ptr<ChildState> state_;
};

// A child started in a terminal. Destroying it neither ends nor reaps the
// child: call wait() (or end it with the killer and then wait) first.
class Child {
 public:
  explicit Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  pid_t pid() const;
  Killer killer() const { return Killer(state_); }
  // Blocks until the child ends and reaps it; a second call answers the
  // first one's status.
  kit::IoResult<spawn_gate::ExitStatus> wait() const;
  // Reaps the child if it has ended, without blocking: its status, or none
  // while it runs.
  kit::IoResult<std::optional<spawn_gate::ExitStatus>> try_wait() const;

 private:
  std::shared_ptr<ChildState> state_;
};

// One terminal pair: the primary side, and the secondary side held open by
// this process until release_secondary (so that reading the primary side
// does not end before a child opens it).
class Pair {
 public:
  // A new pair of `size`. Errors carry the system's error number.
  static kit::IoResult<Pair> open(Size size);

  Pair(Pair&& other) noexcept;
  Pair& operator=(Pair&& other) noexcept;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair();

  // The secondary side's device path (/dev/pts/N).
  const std::string& secondary_path() const { return secondary_path_; }

  // Starts `command` through the spawn gate's start routine as the leader of
  // a new session whose controlling terminal, and standard streams, are the
  // secondary side (opened by path). The command's own stream and grouping
  // choices are replaced.
  kit::IoResult<Child> start(spawn_gate::Command command) const;
  // Closes this process's descriptor of the secondary side: once the child
  // holds it, the reader sees the end of output when the child's session ends.
  void release_secondary();
  // For a terminal whose program has ended: turns it to line mode without
  // echo and flushes its pending input, so that it drops what nobody reads.
  // A writer blocked on the full terminal returns, and later writes do not
  // block (Linux wakes no blocked writer when the last reader goes).
  kit::IoResult<void> drop_unread_input() const;

  // The terminal's new size; the child's foreground group gets SIGWINCH.
  kit::IoResult<void> resize(Size size) const;
  kit::IoResult<Reader> reader() const;
  kit::IoResult<Writer> writer() const;

 private:
  Pair(int primary, int secondary, std::string secondary_path)
      : primary_(primary), secondary_(secondary), secondary_path_(std::move(secondary_path)) {}

  int primary_ = -1;            // owned
  int secondary_ = -1;          // owned until release_secondary
  std::string secondary_path_;  // the device the child opens
};

}  // namespace kit::pty
