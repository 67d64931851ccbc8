// One-pass reader of JSON text by the system's strict rules. It reads values
// into buffered form (buffered.hpp) with a nesting limit, skips values of any
// depth in constant stack space, and reports failures with their 1-based line.
//
// Hand-written readers of a document's outer shape (the protocol envelope) use
// the structural calls directly; read_document reads a whole text as one value.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace json {

// Nesting limit of the protocol and the stored documents: the outermost array
// or object is level 1; a container at level 128 fails.
inline constexpr int kMaxDepth = 127;

class Reader {
 public:
  // `text` and `arena` must outlive the reader and every value it returns.
  Reader(std::string_view text, Arena& arena) : text_(text), arena_(arena) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips space, tab, line feed and carriage return.
  void skip_ws();
  // The next byte without consuming it (after skip_ws), or '\0' at the end.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t offset() const { return pos_; }

  // Skips white space; consumes `c` and answers true when it comes next.
  bool consume(char c);

  // Reads a JSON string token (after white space) and gives its unescaped text:
  // a view of the input when the string has no escapes, else a copy in the arena.
  Result<std::string_view> read_string();

  // Reads one value (after white space) into buffered form. `depth` is the
  // nesting level of the container that holds the value (0 at the top); a
  // container that would stand at a level above `max_depth` fails.
  Result<Buffered> read_value(int depth, int max_depth = kMaxDepth);

  // Reads and drops one well-formed value of any depth, without recursion.
  Result<void> skip_value();

  // A failure at the current position / at a byte offset, with its line.
  Failure failure(std::string description) const { return failure_at(pos_, std::move(description)); }
  Failure failure_at(std::size_t offset, std::string description) const;
  // Attaches the current line to a failure that carries none yet.
  Failure with_line(Failure f) const;

 private:
  std::string_view text_;
  Arena& arena_;
  std::size_t pos_ = 0;  // next byte to read
};

// Reads `text` as exactly one value with optional white space around it.
Result<Buffered> read_document(std::string_view text, Arena& arena, int max_depth = kMaxDepth);

}  // namespace json
