// The seam between a JSON-RPC provider child's stdout and its driver: the
// stdout pump of a Codex or Muse child, which cuts the child's output into
// lines, reads each line once and hands every JSON object, in output order,
// to the driver's record dispatch (a notification the Codex dispatch would
// only forward it publishes itself); and what the driver does when the
// output ends.
//
// The pump holds no handle, only the driver object and copies of the child's
// shared slots, so it can outlive the handle. The driver's steps run on the
// pump's task, synchronously, one value at a time.
//
// Includes Asio: only the child's task sources and tests include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "engine/child/events.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/in_flight.hpp"
#include "engine/child/line.hpp"
#include "engine/child/task_start.hpp"
#include "json/value.hpp"

namespace wire::seam {

// What the seam works on for one child.
struct Seam {
  child::Driver driver{child::StreamJson{}};  // a Codex or Muse driver (any other kind: nothing is dispatched)
  child::ChildState state{};                  // the events, the output clock, the pending requests
  std::string agent_id{};
};

// Whether `driver`'s dispatch does nothing with a notification (no "id"
// member) of `method` but forward it to the subscribers as it came. Codex:
// every method but the six its dispatch acts on (turn/started,
// turn/completed, deprecationNotice, serverRequest/resolved,
// account/rateLimits/updated, thread/tokenUsage/updated); any other driver:
// none.
bool forwards_only(const child::Driver& driver, std::string_view method);

// What the pump makes of one line.
struct LineValue {
  std::shared_ptr<const json::Value> value{};  // null: the line is no JSON object
  std::shared_ptr<const std::string> raw{};    // the line's own text, relayed as it is
  // A notification the driver only forwards, read at its top level: the pump
  // publishes it as an `event` itself, as the dispatch would, and keeps it
  // as the reply being written as `reply_step` says (child::codex_reply_step).
  bool forward_only = false;
  child::ReplyStep reply_step = child::ReplyStep::none;
};

// Reads the lines of one child's stdout for its driver, on the pump's task
// only. Most of a Codex child's output by volume is notifications the driver
// only forwards (the deltas of a turn): such a line is validated with simdjson
// (syntax and UTF-8) and read at its top level only; `value` holds just its
// top-level scalar members (the same values the full read gives them), which
// is all the subscribers look at (and the type of its params.item, which
// tells the reply being written, is read of what simdjson parsed). Every other line is read whole by the
// system's strict rules, which alone decide what is a JSON object: so is a
// line simdjson refuses (a number beyond 64 bits, 127 levels of nesting), one
// whose top level the two readers could tell apart (a repeated key, a zero
// that may be -0) and one over 1 MiB. Either way `raw` is the line's text,
// byte for byte.
class LineParser {
 public:
  explicit LineParser(const child::Driver& driver);
  ~LineParser();
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // Where the line reader takes its texts' storage from. The pump hands each
  // line's text back to it after read(): the storage the relayed texts'
  // holders had before comes back there.
  std::shared_ptr<line::TextStock> stock() const;

  // `text` is all or part of `line` (the line trimmed). When it is all of it,
  // `line`'s storage may become the relayed text (`line` is left empty, with
  // other storage).
  LineValue read(std::string& line, std::string_view text);

  // `msg` ready to publish, its memory from the parser's pool (the holders of
  // what the parser read are made and let go of as fast as the lines come).
  child::EventPtr publication(protocol::ServerMsg msg);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One parsed JSON object of the child's stdout, with its own text as `raw`
// (forwarded as it is, never rebuilt): stores the output time and calls the
// driver's dispatch. (The pump stamps the output time once per read.)
void dispatch(const Seam& seam, std::shared_ptr<const json::Value> value, std::shared_ptr<const std::string> raw);

// A line of `len` bytes over the record cap `cap` was dropped. While history
// reads wait for their thread/read (Codex) or session/read (Muse) reply, that
// line was most likely the reply: every waiting read is told the history is
// too large (WARN codex_hydrate_oversize / muse_hydrate_oversize) and nothing
// else is said. Otherwise the subscribers get the usual "oversizeRecord" error.
void oversize(const Seam& seam, std::size_t cap, std::uint64_t len);

// The child's stdout ended (or can no longer be read): every history read
// still waiting sees its channel close, and a hand-shake still starting is
// failed ("codexHandshakeFailed", "codex app-server exited during the
// handshake"; "museHandshakeFailed", "muse serve exited during the handshake").
void end_of_output(const Seam& seam);

// The pump's task body: reads `pipe` until it ends, frames lines with the
// record cap `cap`, skips blank lines, reads each line with a LineParser,
// publishes a line that is not a JSON object as `unparsedLine`, publishes a
// notification the driver only forwards itself, exactly as the dispatch
// would, and dispatches every other object. `end` fires when the task's
// frame goes.
boost::asio::awaitable<void> stdout_pump(boost::asio::posix::stream_descriptor pipe, Seam seam, std::size_t cap,
                                         child::TaskEnd end);

}  // namespace wire::seam
