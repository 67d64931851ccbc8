// The fast path of Claude Code's stdout records: its streaming deltas
// ("stream_event" records) are most of its output by volume and the engine
// reads nothing inside them, so such a record is validated and read at its
// top level only, and reaches the subscribers as its own text, never rebuilt.
// Used by the stdout pump only, on its own task; the store must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "engine/child/relay_pool.hpp"
#include "json/value.hpp"

namespace child {

class ForwardOnly {
 public:
  // Without its buffers (out of memory) every record takes the full path.
  explicit ForwardOnly(relay::Store* store);
  ForwardOnly(const ForwardOnly&) = delete;
  ForwardOnly& operator=(const ForwardOnly&) = delete;

  struct Parsed {
    std::shared_ptr<const json::Value> record;  // its type and session id
    std::shared_ptr<const std::string> raw;
  };

  // None when `text` (all or part of `line`) is not such a record, or when
  // the parser refuses it (the full read then decides, by the system's own
  // rules). When it is all of `line`, the line's storage becomes the
  // forwarded text.
  std::optional<Parsed> read(std::string& line, std::string_view text);

 private:
  static bool may_be_stream_event(std::string_view text);
  // What the record handling reads of a delta with `session` (none: without a session id).
  static json::Value shallow(std::optional<std::string_view> session);

  simdjson::dom::parser parser_;  // reused: its buffers grow to the longest record seen
  bool ready_;
  relay::Store* store_;  // the pump's
  std::string key_;      // the key of the value being looked up
};

}  // namespace child
