// One-pass reader of JSON text by the system's strict rules. It reads values
// into buffered form (buffered.hpp) with a nesting limit, skips values of any
// depth in constant stack space, and reports failures with their 1-based line.
//
// Hand-written readers of a document's outer shape (the protocol envelope) use
// the structural calls directly; read_document reads a whole text as one value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace boost::json {
class value_stack;
}

namespace json {

using Value = boost::json::value;

// Nesting limit of the protocol and the stored documents: the outermost array
// or object is level 1; a container at level 128 fails.
inline constexpr int kMaxDepth = 127;

class Reader {
 public:
  // `text` and `arena` must outlive the reader and every value it returns.
  Reader(std::string_view text, Arena& arena) : text_(text), arena_(arena), keys_(arena.resource()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips space, tab, line feed and carriage return.
  void skip_ws();
  // The next byte without consuming it (after skip_ws), or '\0' at the end.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return text_.size() - pos_; }

  // Skips white space; consumes `c` and answers true when it comes next.
  bool consume(char c);

  // Reads a JSON string token (after white space) and gives its unescaped text:
  // a view of the input when the string has no escapes, else a copy in the arena.
  Result<std::string_view> read_string();

  // Reads one value (after white space) into buffered form. `depth` is the
  // nesting level of the container that holds the value (0 at the top); a
  // container that would stand at a level above `max_depth` fails.
  Result<Buffered> read_value(int depth, int max_depth = kMaxDepth);

  // Reads one value (after white space) straight into the ordered JSON value
  // `out`, which it replaces; every part is allocated from out's storage. The
  // same rules, limits and failures as read_value; a repeated key of an
  // object keeps its first position and takes its last value.
  Result<void> read_value_into(Value& out, int depth, int max_depth = kMaxDepth);

  // read_value_into, which also gives the value's own text (a view of the
  // input, without the white space around it) when that text is byte for byte
  // what json::Writer writes for `out`: compact, escaped only as the writer
  // escapes, numbers spelled as the writer spells them, no key repeated within
  // an object. Nothing when the writer would write other bytes.
  Result<std::optional<std::string_view>> read_value_into_as_written(Value& out, int depth,
                                                                     int max_depth = kMaxDepth);

  // Reads and drops one well-formed value of any depth, without recursion.
  Result<void> skip_value();

  // A failure at the current position / at a byte offset, with its line.
  Failure failure(std::string description) const { return failure_at(pos_, std::move(description)); }
  Failure failure_at(std::size_t offset, std::string description) const;
  // Attaches the current line to a failure that carries none yet.
  Failure with_line(Failure f) const;
  // The byte offset at which the last failed read_value stopped; with the
  // line it gives a column for messages that name both.
  std::size_t error_offset() const { return error_offset_; }

 private:
  // The parsing steps report a failure by storing it in error_ and answering
  // false, so the hot path carries no std::expected per value.
  bool parse_value(Buffered& out, int depth, int max_depth);
  bool parse_array(Buffered& out, int level, int max_depth);
  bool parse_object(Buffered& out, int level, int max_depth);
  // Each pushes exactly one value onto `stack`.
  bool build_value(boost::json::value_stack& stack, int depth, int max_depth);
  bool build_array(boost::json::value_stack& stack, int level, int max_depth);
  bool build_object(boost::json::value_stack& stack, int level, int max_depth);
  template <bool kKeep>
  bool parse_string(std::string_view* out);  // pos_ at the opening quote
  template <bool kKeep>
  bool parse_number(Buffered* out);
  bool parse_literal(std::string_view word);
  bool parse_scalar_skip();
  bool expect_key_colon_skip();
  bool set_error(std::size_t offset, std::string description);
  std::string found_at(std::size_t offset) const;  // how the byte at `offset` is named in failures

  std::string_view text_;
  Arena& arena_;
  std::size_t pos_ = 0;          // next byte to read
  Failure error_;                // the failure of the last parsing step that answered false
  std::size_t error_offset_ = 0;  // byte offset of error_
  std::string scratch_;          // unescaped text of the string being read
  std::vector<Buffered> items_;  // elements of the arrays being read, innermost array's last
  std::vector<Member> members_;  // members of the objects being read, innermost object's last
  // While read_value_into_as_written runs: whether the text read so far is the
  // writer's own, and the keys of the objects being built, innermost object's
  // last (in the arena: most values need no other memory for them).
  bool track_form_ = false;
  bool as_written_ = true;
  std::pmr::vector<std::string_view> keys_;
};

// Reads `text` as exactly one value with optional white space around it.
Result<Buffered> read_document(std::string_view text, Arena& arena, int max_depth = kMaxDepth);

}  // namespace json
