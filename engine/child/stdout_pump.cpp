#include "engine/child/stdout_pump.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <simdjson.h>
#include <fmt/format.h>

#include "engine/child/events.hpp"
#include "engine/child/line.hpp"
#include "engine/child/task_start.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/seam.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/io_error.hpp"
#include "runtime/wake.hpp"

namespace child {

namespace {

namespace asio = boost::asio;

// The record as a JSON object, or null when it is not one (or does not parse).
std::shared_ptr<const json::Value> parse_object(std::string_view text) {
  json::Arena arena;
  auto read = json::read_document(text, arena);
  if (!read || read->kind() != json::Kind::object) return nullptr;
  // One block holds the whole record (its text, members and nested values),
  // allocated once and freed with the last holder of the record.
  auto value = json::to_value_in(*read, boost::json::make_shared_resource<boost::json::monotonic_resource>(
                                         text.size() * 2 + 512));
  if (!value) return nullptr;
  return std::make_shared<const json::Value>(std::move(*value));
}

// Claude Code's streaming deltas are most of its output by volume and the
// engine reads nothing inside them: such a record is validated and read at its
// top level only, and reaches the subscribers as its own text, never rebuilt.
static_assert(line::kParsePadding >= simdjson::SIMDJSON_PADDING);

// What the deltas one pump forwards share, for as long as any of them is
// held: the storage of their texts, handed back as each is let go of, and
// the values the record handling reads of them (the same for all the deltas
// of one session).
class ForwardStore {
 public:
  line::TextStock texts;

  // The value read of a delta with `session` (none: without a session id).
  // For the pump only; the value stays where it is for the store's life.
  const json::Value& shallow(std::optional<std::string_view> session) {
    if (last_ != nullptr && session == sessions_[last_index_]) return *last_;
    std::size_t i = 0;
    while (i < sessions_.size() && sessions_[i] != session) ++i;
    if (i == sessions_.size()) {
      json::Object object(2);
      object.emplace("type", "stream_event");
      if (session) object.emplace("session_id", boost::json::string_view(session->data(), session->size()));
      values_.push_back(std::make_unique<const json::Value>(std::move(object)));
      sessions_.emplace_back(session);
    }
    last_index_ = i;
    last_ = values_[i].get();
    return *last_;
  }

 private:
  // One entry per session id seen (a child has very few); written by the pump only.
  std::vector<std::unique_ptr<const json::Value>> values_;
  std::vector<std::optional<std::string>> sessions_;  // the session id of values_[i]
  const json::Value* last_ = nullptr;                 // the value given last
  std::size_t last_index_ = 0;                        // its index
};

// A forwarded delta's text; one block with the way back to the store.
struct Forwarded {
  Forwarded(std::string t, std::shared_ptr<ForwardStore> s) : text(std::move(t)), store(std::move(s)) {}
  Forwarded(const Forwarded&) = delete;
  Forwarded& operator=(const Forwarded&) = delete;
  ~Forwarded() { store->texts.give(std::move(text)); }

  std::string text;
  std::shared_ptr<ForwardStore> store;  // also keeps the delta's value alive
};

class ForwardOnly {
 public:
  // Without its buffers (out of memory) every record takes the full path.
  explicit ForwardOnly(std::shared_ptr<ForwardStore> store)
      : ready_(parser_.allocate(line::kReadChunk, json::kMaxDepth) == simdjson::SUCCESS), store_(std::move(store)) {}

  struct Parsed {
    std::shared_ptr<const json::Value> record;  // its type and session id
    std::shared_ptr<const std::string> raw;
  };

  // None when `text` (all or part of `line`) is not such a record, or when
  // the parser refuses it (the full read then decides, by the system's own
  // rules). When it is all of `line`, the line's storage becomes the
  // forwarded text.
  std::optional<Parsed> read(std::string& line, std::string_view text) {
    if (!ready_ || !may_be_stream_event(text)) return std::nullopt;
    simdjson::dom::element doc;
    const bool whole = text.data() == line.data() && text.size() == line.size();
    // The line reader leaves room for the parser's padding: no copy then.
    const bool padded = whole && line.capacity() - line.size() >= simdjson::SIMDJSON_PADDING;
    if (parser_.parse(text.data(), text.size(), !padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    // One pass over the top level; a repeated key counts with its last value,
    // as in the full read.
    simdjson::dom::element type_value;
    simdjson::dom::element session_value;
    bool has_type = false;
    bool has_session = false;
    for (const simdjson::dom::key_value_pair member : object) {
      if (member.key == "type") {
        type_value = member.value;
        has_type = true;
      } else if (member.key == "session_id") {
        session_value = member.value;
        has_session = true;
      }
    }
    std::string_view type;
    if (!has_type || type_value.get_string().get(type) != simdjson::SUCCESS || type != "stream_event") {
      return std::nullopt;
    }
    std::optional<std::string_view> session;
    std::string_view text_value;
    if (has_session && session_value.get_string().get(text_value) == simdjson::SUCCESS) session = text_value;
    // The text and the value read of it are held through one block.
    auto holder = std::make_shared<Forwarded>(whole ? std::move(line) : std::string(text), store_);
    return Parsed{std::shared_ptr<const json::Value>(holder, &store_->shallow(session)),
                  std::shared_ptr<const std::string>(holder, &holder->text)};
  }

 private:
  static bool may_be_stream_event(std::string_view text) {
    constexpr std::string_view kLead = R"({"type":"stream_event")";  // how Claude Code writes them
    constexpr std::string_view kMarker = "\"stream_event\"";
    return text.starts_with(kLead) || text.substr(0, 64).find(kMarker) != std::string_view::npos;
  }

  simdjson::dom::parser parser_;  // reused: its buffers grow to the longest record seen
  bool ready_;
  std::shared_ptr<ForwardStore> store_;
};

asio::awaitable<void> stdout_pump(asio::posix::stream_descriptor pipe, wire::claude::RecordContext ctx,
                                  std::size_t cap, RecordFn on_record, TaskEnd end) {
  (void)end;
  const std::string agent = enginelog::value(ctx.agent_id);
  std::uint64_t unparsed = 0;
  try {
    line::LineReader reader(cap);
    auto store = std::make_shared<ForwardStore>();
    reader.use_stock(std::shared_ptr<line::TextStock>(store, &store->texts));
    ForwardOnly forward_only(store);
    // The records of one read are published as one burst: their subscribers
    // are woken once, after the last of them, not once per record.
    std::optional<runtime::WakeBatch> burst;
    for (;;) {
      // The records already read are taken without a read (and without a
      // suspension, so the burst goes on).
      std::optional<line::ReadOutcome> next = reader.next_buffered();
      if (!next) {
        burst.reset();  // the read below may suspend
        line::ReadOutcome read = co_await line::read_line(reader, pipe);
        next.emplace(std::move(read));
        burst.emplace();
      }
      line::ReadOutcome& outcome = *next;
      if (line::Line* rec = std::get_if<line::Line>(&outcome)) {
        const std::string_view trimmed = line::trim_space(rec->text);
        if (trimmed.empty()) continue;
        std::shared_ptr<const json::Value> record;
        std::shared_ptr<const std::string> raw;
        const std::uint64_t line_len = rec->text.size();
        if (auto fast = forward_only.read(rec->text, trimmed)) {
          record = std::move(fast->record);
          raw = std::move(fast->raw);
        } else {
          record = parse_object(trimmed);
        }
        // What was read keeps copies of what it needs (a forwarded text took the storage).
        reader.stock()->give(std::move(rec->text));
        if (!record) {
          ++unparsed;
          enginelog::debug("child_unparsed_line",
                           fmt::format("agent={} len={} total={}", agent, line_len, unparsed));
          emit(*ctx.state.events, protocol::UnparsedLine{line_len});
          continue;
        }
        try {
          on_record(ctx, std::move(record), std::move(raw));
        } catch (const std::exception& e) {
          // A failure inside the record handling never ends the pump.
          enginelog::warn("child_record_failed", fmt::format("agent={} err={}", agent, enginelog::value(e.what())));
        }
      } else if (const line::Oversize* big = std::get_if<line::Oversize>(&outcome)) {
        enginelog::warn("child_oversize_record",
                        fmt::format("agent={} stream=stdout len={} cap={}", agent, big->len, cap));
        emit(*ctx.state.events,
             protocol::Error{"oversizeRecord", fmt::format("an output record of more than {} bytes was dropped", cap),
                             std::nullopt, std::nullopt});
      } else if (const line::Error* err = std::get_if<line::Error>(&outcome)) {
        enginelog::warn("child_stdout_read",
                        fmt::format("agent={} err={}", agent,
                                    kit::kind_description(kit::kind_of_errno(err->ec.value()))));
        break;
      } else {
        enginelog::debug("child_stdout_eof", fmt::format("agent={} unparsed_total={}", agent, unparsed));
        break;
      }
    }
  } catch (const std::exception&) {
    // Cancelled at the read (the exit watcher's drain deadline, or shutdown).
  }
}

}  // namespace

TaskHandle start_stdout_pump(asio::io_context& io, StdoutPumpArgs args) {
  ChildState state = args.ctx.state;
  state.open_pumps->fetch_add(1);
  auto at_end = [open_pumps = state.open_pumps, notify = state.pump_notify] {
    open_pumps->fetch_sub(1);
    notify->set(notify->get() + 1);
  };
  asio::posix::stream_descriptor pipe(io, args.pipe.release());
  if (has_driver(args.driver)) {
    wire::seam::Seam seam{std::move(args.driver), std::move(state), std::move(args.ctx.agent_id)};
    return start_task(io, std::move(at_end), [&](TaskEnd end) {
      return wire::seam::stdout_pump(std::move(pipe), std::move(seam), args.record_cap, std::move(end));
    });
  }
  RecordFn on_record = args.on_record ? std::move(args.on_record) : RecordFn(&wire::claude::apply_record);
  return start_task(io, std::move(at_end), [&](TaskEnd end) {
    return stdout_pump(std::move(pipe), std::move(args.ctx), args.record_cap, std::move(on_record), std::move(end));
  });
}

}  // namespace child
