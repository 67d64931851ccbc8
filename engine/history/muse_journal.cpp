/*
 * Turns a session id into the path of its journal, reads that file line by line, and builds
 * workflow facts, commentary and JSON-RPC frames from what it finds. The id's leading digits give
 * a day, the day gives candidate paths, and the first that is a regular file is scanned through a
 * callback. Workflow facts are gathered in one pass and written into history items by a separate
 * step, so reading comes before merging. Commentary goes from one line to a struct, then to an
 * item and a frame. Nothing is kept between calls.
 */
#include "engine/history/muse_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/journal_fields.hpp"
#include "engine/history/journal_scans.hpp"
#include "json/buffered.hpp"
#include "json/reader.hpp"
#include "kit/civil_time.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace muse_journal {

namespace {

constexpr std::uint64_t kMsPerDay = 86'400'000;
constexpr std::uint64_t kUsPerDay = 86'400'000'000;
// The scan's read buffer.
constexpr std::size_t kScanBuffer = 8192;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex accepts: whatever is neither a digit nor 'a' to 'f' is taken as
// 'A' to 'F'. Both 'f' and 'F' give 15.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The id becomes a directory name in the journal path, so hex digits and hyphens are all it may
// hold; a '/' or '.' makes it fail. Either letter case passes.
bool canonical_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

using fields::contains;
using fields::find_count;
using fields::find_object;
using fields::find_string;

// The same rule for a held value: unsigned, or signed and not negative.
std::optional<std::uint64_t> count_of(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  // A number held as signed counts when it is not negative: 2 gives 2, -1 gives none. A 2.0 is no
  // integer value and gives none as well.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Whether an element's member is missing, not a string, or empty: then the table fills it.
bool lacks_text(const json::Object& element, std::string_view key) {
  const json::Value* v = element.if_contains(key);
  return v == nullptr || !v->is_string() || v->get_string().empty();
}

// One journal line's contribution to the workflow facts.
void read_workflow_fact(std::string_view line, WorkflowFacts& facts, std::map<std::string, std::string>& phases) {
  // Parsing is the costly part, so a line with neither marker leaves here. The marker may sit in
  // unrelated text, so a hit proves nothing yet and the kind is compared again below.
  if (!contains(line, "workflow_child_lifecycle") && !contains(line, "workflow_script_fact")) return;
  if (!kit::valid_utf8(line)) return;
  json::Arena arena;
  auto read = json::read_document(line, arena);
  if (!read) return;
  const json::Buffered* payload = find_object(*read, "payload");
  if (payload == nullptr) return;
  const json::Buffered* event = find_object(*payload, "event");
  if (event == nullptr) return;
  const std::optional<std::string_view> run_id = find_string(*event, "workflow_run_id");
  const std::optional<std::string_view> kind = find_string(*event, "kind");
  if (!run_id || !kind) return;

  if (*kind == "workflow_child_lifecycle") {
    const std::optional<std::string_view> child_id = find_string(*event, "child_id");
    // Must come before facts is indexed, which creates the run: a run whose children all lack an
    // id gets no table.
    if (!child_id || child_id->empty()) return;
    // merge_workflow_children uses the same default of 1. The two must agree, or the lookup by
    // (child id, attempt) misses.
    const std::uint64_t attempt = find_count(*event, "attempt").value_or(1);
    ChildTable& table = facts[std::string(*run_id)];
    // An existing child is left as it is, so its phase is taken once, at its first record. With
    // phase "plan", child c1, phase "build", child c2 in the journal, c1 keeps "plan" and c2 gets
    // "build". Labels differ: a later non-empty one replaces the earlier.
    auto [entry, created] = table.try_emplace({std::string(*child_id), attempt});
    if (created) {
      auto phase = phases.find(std::string(*run_id));
      if (phase != phases.end()) entry->second.phase = phase->second;
    }
    const std::optional<std::string_view> label = find_string(*event, "label");
    if (label && !label->empty()) entry->second.label = std::string(*label);
  } else if (*kind == "workflow_script_fact") {
    if (find_string(*event, "fact_kind") != std::optional<std::string_view>("phase")) return;
    const std::optional<std::string_view> text = find_string(*event, "text");
    if (text) phases[std::string(*run_id)] = std::string(*text);
  }
}

}  // namespace

std::optional<std::filesystem::path> data_root_in(const std::map<std::string, std::string>& env) {
  if (auto xdg = env.find("XDG_DATA_HOME"); xdg != env.end() && !xdg->second.empty()) {
    return std::filesystem::path(xdg->second) / "muse";
  }
  if (auto home = env.find("HOME"); home != env.end() && !home->second.empty()) {
    return std::filesystem::path(home->second) / ".local" / "share" / "muse";
  }
  return std::nullopt;
}

// Works on the id alone, without touching the disk. The id goes into the path as spelled, so an
// upper-case id gives an upper-case directory name.
std::optional<std::vector<std::filesystem::path>> session_journal_candidates(std::string_view session_id) {
  if (!canonical_id(session_id)) return std::nullopt;
  std::uint64_t ms = 0;
  int digits = 0;
  for (char c : session_id) {
    if (c == '-') continue;
    // Twelve digits of four bits make the 48-bit time: 018f4df73e00 becomes 1,715,000,000,000.
    // Without the stop at twelve, later digits would push the leading ones out of the 64 bits.
    ms = ms << 4 | hex_value(c);
    if (++digits == 12) break;
  }
  // 1,715,000,000,000 / 86,400,000 gives day 19,849, which is 2024-05-06. The day is signed
  // because an id of day 0 has day -1, 1969-12-31, as its second candidate.
  const auto day = static_cast<std::int64_t>(ms / kMsPerDay);
  std::vector<std::filesystem::path> out;
  out.reserve(3);
  for (const std::int64_t d : {day, day - 1, day + 1}) {
    const kit::CivilDate date = kit::civil_from_days(d);
    out.push_back(std::filesystem::path("sessions") / fmt::format("{:04}", date.year) /
                  fmt::format("{:02}", date.month) / fmt::format("{:02}", date.day) / std::string(session_id) /
                  "session.jsonl");
  }
  return out;
}

std::optional<std::filesystem::path> session_journal(const std::filesystem::path& data_root,
                                                     std::string_view session_id) {
  const auto candidates = session_journal_candidates(session_id);
  if (!candidates) return std::nullopt;
  for (const std::filesystem::path& relative : *candidates) {
    std::filesystem::path path = data_root / relative;
    // With an error code the check does not throw: a missing path or a failed lookup counts as no
    // match, and the next candidate is tried.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// A view handed to `line` holds during that call alone, as it points into the read buffer or into
// pending, and both are reused. A callback that keeps the text must copy it.
void scan_journal(const std::filesystem::path& data_root, std::string_view session_id,
                  const std::function<void(std::string_view line)>& line) {
  const auto path = session_journal(data_root, session_id);
  if (!path) return;
  const int raw = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return;
  kit::Fd fd(raw);
  struct stat st {};
  // Measures the open descriptor, so the size belongs to the file being read even if the path is
  // replaced meanwhile. A file of exactly kScanLimit bytes is still read.
  if (::fstat(fd.get(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) > kScanLimit) return;

  std::array<char, kScanBuffer> buffer{};
  std::string pending;  // the start of a line that crosses reads
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read is repeated. Any other failure ends the scan: lines already handed out
      // stay so, and the unfinished one in pending is dropped.
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      // A line that lies whole in the buffer is passed without a copy. Otherwise its start waits
      // in pending and this piece completes it.
      if (pending.empty()) {
        line(chunk.substr(0, end));
      } else {
        pending.append(chunk.substr(0, end));
        line(pending);
        pending.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    pending.append(chunk);
  }
  if (!pending.empty()) line(pending);
}

WorkflowFacts workflow_facts(const std::filesystem::path& data_root, std::string_view session_id) {
  WorkflowFacts facts;
  std::map<std::string, std::string> phases;  // run id -> its latest phase, while reading
  scan_journal(data_root, session_id, [&](std::string_view line) { read_workflow_fact(line, facts, phases); });
  return facts;
}

std::size_t merge_workflow_children(json::Value& item, const ChildTable& table) {
  if (table.empty()) return 0;
  json::Object* object = item.if_object();
  if (object == nullptr) return 0;
  json::Value* children = object->if_contains("children");
  if (children == nullptr || !children->is_array()) return 0;
  std::size_t changed = 0;
  for (json::Value& child : children->get_array()) {
    json::Object* element = child.if_object();
    if (element == nullptr) continue;
    const json::Value* child_id = element->if_contains("childId");
    if (child_id == nullptr || !child_id->is_string()) continue;
    const std::uint64_t attempt = count_of(element->if_contains("attempt")).value_or(1);
    // The id is copied into the key before anything is written, because adding a member to element
    // may move its storage and leave child_id dangling.
    auto entry = table.find({std::string(child_id->get_string()), attempt});
    if (entry == table.end()) continue;
    bool touched = false;
    if (entry->second.label && lacks_text(*element, "label")) {
      (*element)["label"] = *entry->second.label;
      touched = true;
    }
    if (entry->second.phase && lacks_text(*element, "phase")) {
      (*element)["phase"] = *entry->second.phase;
      touched = true;
    }
    // Counts children, not members: a child that gets both label and phase adds 1.
    if (touched) ++changed;
  }
  return changed;
}

std::size_t merge_workflow_facts(std::vector<json::Value>& items, const WorkflowFacts& facts) {
  std::size_t changed = 0;
  for (json::Value& item : items) {
    const json::Object* object = item.if_object();
    if (object == nullptr) continue;
    const json::Value* kind = object->if_contains("kind");
    const json::Value* run_id = object->if_contains("workflowRunId");
    if (kind == nullptr || !kind->is_string() || kind->get_string() != "workflow") continue;
    if (run_id == nullptr || !run_id->is_string()) continue;
    auto table = facts.find(std::string(run_id->get_string()));
    if (table != facts.end()) changed += merge_workflow_children(item, table->second);
  }
  return changed;
}

std::optional<Commentary> commentary_of_line(std::string_view line) {
  if (!contains(line, "assistant_message_committed") || !kit::valid_utf8(line)) return std::nullopt;
  json::Arena arena;
  auto read = json::read_document(line, arena);
  if (!read) return std::nullopt;
  const auto [payload, event] = fields::session_event(*read);
  if (event == nullptr) return std::nullopt;
  if (find_string(*event, "kind") != std::optional<std::string_view>("assistant_message_committed")) return std::nullopt;
  if (find_string(*event, "phase") != std::optional<std::string_view>("commentary")) return std::nullopt;
  const auto text = find_string(*event, "text");
  const auto message_id = find_string(*event, "message_id");
  const auto run_id = find_string(*payload, "run_id");
  const auto recorded_at = find_count(*read, "recorded_at");
  // The values come from three levels: recorded_at from the line's top object, run_id from the
  // payload, the others from the event. If one is missing, or the text is blank, there is no
  // commentary.
  if (!text || fields::blank(*text) || !message_id || !run_id || !recorded_at) return std::nullopt;
  return Commentary{.message_id = std::string(*message_id),
                    .run_id = std::string(*run_id),
                    .text = std::string(*text),
                    .recorded_at_us = *recorded_at};
}

std::string format_recorded_at(std::uint64_t recorded_at_us) {
  const kit::CivilDate date = kit::civil_from_days(static_cast<std::int64_t>(recorded_at_us / kUsPerDay));
  // Seconds into the day. 1,700,000,000,123,456 is 80,000 seconds into day 19,675, which prints as
  // 22:13:20, and the remainder 123456 is the fraction.
  const std::uint64_t seconds = recorded_at_us / 1'000'000 % 86'400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", date.year, date.month, date.day, seconds / 3600,
                     seconds / 60 % 60, seconds % 60, recorded_at_us % 1'000'000);
}

json::Value commentary_item(const Commentary& commentary) {
  json::Object item;
  item["itemId"] = commentary.message_id;
  item["kind"] = "agentMessage";
  item["turnId"] = commentary.run_id;
  item["revision"] = 1;
  item["status"] = "completed";
  item["recordedAt"] = format_recorded_at(commentary.recorded_at_us);
  item["text"] = commentary.text;
  item["phase"] = "commentary";
  return item;
}

// The frame has no "id" member, which under JSON-RPC 2.0 makes it a notification that gets no
// reply.
json::Value commentary_frame(std::string_view session_id, const Commentary& commentary) {
  json::Object params;
  params["sessionId"] = session_id;
  params["item"] = commentary_item(commentary);
  json::Object frame;
  frame["jsonrpc"] = "2.0";
  frame["method"] = "item/completed";
  frame["params"] = std::move(params);
  return frame;
}

json::Value context_usage_frame(std::string_view session_id, std::uint64_t input_tokens,
                                std::uint64_t output_tokens) {
  std::uint64_t used = 0;
  // Unsigned addition would wrap round: the largest u64 plus 1 would be reported as 0 tokens.
  if (__builtin_add_overflow(input_tokens, output_tokens, &used)) used = UINT64_MAX;
  json::Object params;
  params["sessionId"] = session_id;
  params["usedTokens"] = used;
  json::Object frame;
  frame["jsonrpc"] = "2.0";
  frame["method"] = "session/contextUsage";
  frame["params"] = std::move(params);
  return frame;
}

void seed_context_usage(std::string_view agent_id, const std::filesystem::path& data_root,
                        std::string_view session_id, const std::function<bool(json::Value)>& offer) {
  const std::optional<ModelUsage> usage = last_model_usage(data_root, session_id);
  if (!usage) {
    enginelog::info("muse_context_seed", fmt::format("agent={} found=false", enginelog::value(agent_id)));
    return;
  }
  json::Value frame = context_usage_frame(session_id, usage->input_tokens, usage->output_tokens);
  // Read before frame is moved into offer; the log line below still needs the number.
  const std::uint64_t tokens = frame.at("params").at("usedTokens").as_uint64();
  // The offer stores and sends under the snapshot's lock rule: a usage figure
  // the driver already holds wins, and then nothing is logged.
  if (!offer(std::move(frame))) return;
  enginelog::info("muse_context_seed",
                  fmt::format("agent={} found=true tokens={}", enginelog::value(agent_id), tokens));
}

}  // namespace muse_journal
