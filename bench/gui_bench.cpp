// Page commands on the application's side: recorded invocations (a gui_send
// with 4 KiB of content, a ui_state_patch carrying a 100 KB draft, and small
// ones) through the dispatcher's name lookup, the argument object, the
// readers and a writer of each answer, against a plain Boost.JSON parse,
// a hash-map lookup of the name, member access of the same keys and a
// serialize of the same answers. And the composer's file list: ranking
// 20,000 candidate paths for a query against a partial sort by a score
// worked out beforehand.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents-plugin/agents/sessions/file_listing/file_listing.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "app/api/invocation.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

// The recorded ids have 36 characters; the gui_send handlers compare the length they read with
// this one.
constexpr std::string_view kAgent = "4b1f0c3e-8f53-4c1e-9a53-2f4a1c9d0e11";
constexpr std::string_view kProject = "9d0e11aa-2f4a-4c1e-8f53-4b1f0c3e9a53";

// Prose of at least `bytes` bytes with the escapes a composer's text has:
// line breaks, tabs, quotation marks, backslashes and non-ASCII letters.
std::string prose(std::size_t bytes) {
  std::string out;
  // The size is tested before each append, so the text ends on a whole step and may run past
  // `bytes` by less than one step. It never falls short, which the 4096-byte check in answer_of
  // relies on.
  for (int i = 0; out.size() < bytes; ++i) {
    out += "Step " + std::to_string(i) +
           ": read `src/parser.cpp`, the \"unterminated\" escapes in C:\\work\\tmp stay. "
           "The r\xc3\xa9sum\xc3\xa9 text \xe2\x80\x94 kept as it is \xe2\x9c\x93\n\t";
  }
  return out;
}

// The result includes the surrounding quotation marks, so callers join it into a JSON text as a
// complete value or key.
std::string json_quoted(std::string_view text) { return json::quote(text); }

// `answer` is compared byte for byte with what each side produces, so spacing, key order and
// escapes all count.
struct Recorded {
  std::string command;
  std::string body;    // the JSON text of the arguments
  std::string answer;  // what the handler answers
};

// Both sides must reproduce these answers exactly. A new command needs an entry here, a branch in
// answer_of and a handler in boost_handlers; without either of the last two the answer is empty
// and the run is skipped with an error.
std::vector<Recorded> recorded() {
  const std::string agent = json_quoted(kAgent);
  const std::string content = prose(4096);
  const std::string draft = prose(100 * 1000);
  std::vector<Recorded> r;
  r.push_back({"gui_send",
               R"({"agentId":)" + agent + R"(,"content":{"type":"text","text":)" + json_quoted(content) +
                   R"(},"messageId":"m-000142"})",
               "null"});
  // The agent's id is both a value and the key of its draft. The same quoted draft goes into the
  // body and the answer, so a lost or changed escape shows up as a difference.
  r.push_back({"ui_state_patch",
               R"({"patch":{"activeAgentId":)" + agent + R"(,"composerDrafts":{)" + agent + ":" + json_quoted(draft) + "}}}",
               R"({"activeAgentId":)" + agent + R"(,"composerDrafts":{)" + agent + ":" + json_quoted(draft) + "}}"});
  r.push_back({"gui_subscribe", R"({"agentId":)" + agent + "}", "null"});
  // The raw id is used here because it continues a string that is already open; the quoted form
  // would end that string early.
  r.push_back({"resize_pty", R"({"sessionKey":"gui-shell:)" + std::string(kAgent) + R"(","rows":48,"cols":160})",
               "null"});
  r.push_back({"gui_set_harness", R"({"agentId":)" + agent + R"(,"kind":"codex"})", R"("codex")"});
  // The answer repeats all three paths in order: the handlers read and write the list without
  // looking at the disk.
  r.push_back({"gui_paths_exist",
               R"({"projectId":")" + std::string(kProject) + R"(","agentId":)" + agent +
                   R"(,"paths":["src/main.cpp","README.md","docs/a b.md"]})",
               R"(["src/main.cpp","README.md","docs/a b.md"])"});
  r.push_back({"browser_set_bounds", R"({"agentId":)" + agent + R"(,"bounds":{"x":0,"y":32,"width":1280,"height":720}})",
               "null"});
  return r;
}

std::vector<api::Invocation> invocations(const std::vector<Recorded>& recorded) {
  std::vector<api::Invocation> out;
  for (const Recorded& r : recorded) {
    api::Invocation inv;
    inv.name = "plugin:agents|" + r.command;
    inv.module = "agents";
    inv.command = r.command;
    inv.body = r.body;
    out.push_back(std::move(inv));
  }
  return out;
}

// ---- through the command layer ---------------------------------------------------

const json::Buffered* member(const json::Buffered& object, std::string_view key) {
  // A value that is not an object gives null just as a missing key does, so callers test one
  // pointer for both.
  if (object.kind() != json::Kind::object) return nullptr;
  // A linear search in which the first of several equal keys wins. The pointer refers into
  // `object` and is good only as long as that is.
  for (const json::Member& m : object.members())
    if (m.key == key) return &m.value;
  return nullptr;
}

// One invocation's handler up to its answer: the readers in the handler's
// order, then the writer of its result. Empty on a reader's failure.
std::string answer_of(const api::Invocation& inv) {
  // The lookup goes by the bare command, not the full name with its prefix. An unknown command
  // gives an empty answer, which no recorded answer equals.
  const gui::CommandRow* row = gui::find_command(inv.command);
  if (row == nullptr) return {};
  const gui::Args args(inv);
  const std::string_view cmd = row->name;
  if (cmd == "gui_send") {
    auto agent = gui::command_arg_string(cmd, "agentId", args);
    auto content = gui::command_arg_json(cmd, "content", args);
    auto message = gui::command_arg_opt_string(cmd, "messageId", args);
    // The length checks make a reader that succeeds with the wrong text fail as well. A missing
    // messageId would pass here, since only a failed read of it is tested.
    if (!agent || !content || !message || agent->size() != kAgent.size() || content->text.size() < 4096) return {};
    return "null";
  }
  if (cmd == "ui_state_patch") {
    // The patch is walked as a buffered tree rather than through a typed reader. `active` and
    // `drafts` point into it, so `args` has to outlive them.
    const gui::ArgValue* patch = args.find("patch");
    if (patch == nullptr) return {};
    const json::Buffered* active = member(patch->value, "activeAgentId");
    const json::Buffered* drafts = member(patch->value, "composerDrafts");
    if (active == nullptr || drafts == nullptr || active->kind() != json::Kind::string ||
        drafts->kind() != json::Kind::object)
      return {};
    // the decoded patch owns its texts
    std::string active_id(active->as_string());
    // A vector keeps the drafts in the order they arrived, which the byte comparison needs once
    // there is more than one.
    std::vector<std::pair<std::string, std::string>> merged;
    for (const json::Member& m : drafts->members()) {
      // One draft that is not a string fails the whole patch; nothing is written for the others.
      if (m.value.kind() != json::Kind::string) return {};
      merged.emplace_back(std::string(m.key), std::string(m.value.as_string()));
    }
    std::string out;
    // Only a starting size: the answer carries a draft of at least 100,000 bytes, so the string
    // grows while it is written, and that growth is part of the measured cost.
    out.reserve(128);
    json::StringSink sink(out);
    json::Writer w(sink);
    w.begin_object();
    w.key("activeAgentId");
    w.string(active_id);
    w.key("composerDrafts");
    w.begin_object();
    for (const auto& [k, v] : merged) {
      w.key(k);
      w.string(v);
    }
    // The first end closes the drafts and the second the patch; both must come before `out` is
    // returned, or the text is not complete JSON.
    w.end_object();
    w.end_object();
    return out;
  }
  if (cmd == "gui_subscribe") {
    auto agent = gui::command_arg_string(cmd, "agentId", args);
    return agent ? "null" : "";
  }
  if (cmd == "resize_pty") {
    auto key = gui::command_arg_string(cmd, "sessionKey", args);
    auto rows = gui::command_arg_u16(cmd, "rows", args);
    auto cols = gui::command_arg_u16(cmd, "cols", args);
    // Comparing with the recorded 48 and 160 catches a reader that succeeds but swaps or cuts the
    // numbers.
    if (!key || !rows || !cols || *rows != 48 || *cols != 160) return {};
    return "null";
  }
  if (cmd == "gui_set_harness") {
    auto agent = gui::command_arg_string(cmd, "agentId", args);
    // The text becomes an enum value and is spelled out again for the answer, so "codex" has to
    // survive both directions.
    auto kind = gui::command_arg_enum(cmd, "kind", args);
    if (!agent || !kind) return {};
    auto written = gui::json_string_response(workspace::spelling(*kind));
    return written ? *written : "";
  }
  if (cmd == "gui_paths_exist") {
    auto project = gui::command_arg_string(cmd, "projectId", args);
    auto agent = gui::command_arg_string(cmd, "agentId", args);
    auto paths = gui::command_arg_string_list(cmd, "paths", args);
    if (!project || !agent || !paths) return {};
    auto written = gui::string_list_to_json(*paths);
    return written ? *written : "";
  }
  if (cmd == "browser_set_bounds") {
    auto agent = gui::command_arg_string(cmd, "agentId", args);
    auto bounds = gui::command_arg_rect(cmd, "bounds", args);
    // Of the four bounds only the width is compared; the others just have to be readable by the
    // rectangle reader.
    if (!agent || !bounds || bounds->width != 1280) return {};
    return "null";
  }
  // Reached when the table knows the command but no branch above handles it; run then reports a
  // differing answer.
  return {};
}

// ---- through Boost.JSON ------------------------------------------------------------

using Handler = std::string (*)(const boost::json::object&);

// Copies the text, as the baseline's counterpart to the strings the command layer's readers
// return.
std::string text_of(const boost::json::value& v) {
  const auto& s = v.as_string();
  return std::string(s.data(), s.size());
}

// Built on the first call, which is run's check before the timed loop, so building the map is not
// measured. The keys view string literals, and the lambdas capture nothing, which lets them
// convert to plain function pointers.
const std::unordered_map<std::string_view, Handler>& boost_handlers() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {"gui_send",
       [](const boost::json::object& o) -> std::string {
         const std::string agent = text_of(o.at("agentId"));
         const boost::json::value& content = o.at("content");
         const std::string message = text_of(o.at("messageId"));
         if (agent.size() != kAgent.size() || !content.is_object() || message.empty()) return {};
         return "null";
       }},
      {"ui_state_patch",
       [](const boost::json::object& o) -> std::string {
         const boost::json::value& patch = o.at("patch");
         const boost::json::object& p = patch.as_object();
         if (!p.at("activeAgentId").is_string() || !p.at("composerDrafts").is_object()) return {};
         // The parsed patch is serialized as it stands, without copying the drafts out first.
         // Boost.JSON objects keep insertion order, so activeAgentId still comes first as in the
         // recorded answer.
         return boost::json::serialize(patch);
       }},
      {"gui_subscribe", [](const boost::json::object& o) -> std::string {
         return text_of(o.at("agentId")).empty() ? "" : "null";
       }},
      {"resize_pty",
       [](const boost::json::object& o) -> std::string {
         const std::string key = text_of(o.at("sessionKey"));
         // to_number checks the range: a value that does not fit 16 bits, such as 70000, throws
         // instead of wrapping.
         const auto rows = o.at("rows").to_number<std::uint16_t>();
         const auto cols = o.at("cols").to_number<std::uint16_t>();
         if (key.empty() || rows != 48 || cols != 160) return {};
         return "null";
       }},
      {"gui_set_harness",
       [](const boost::json::object& o) -> std::string {
         const std::string agent = text_of(o.at("agentId"));
         const std::string kind = text_of(o.at("kind"));
         return agent.empty() ? "" : boost::json::serialize(boost::json::value(kind));
       }},
      {"gui_paths_exist",
       [](const boost::json::object& o) -> std::string {
         const std::string project = text_of(o.at("projectId"));
         const std::string agent = text_of(o.at("agentId"));
         std::vector<std::string> paths;
         for (const auto& p : o.at("paths").as_array()) paths.push_back(text_of(p));
         if (project.empty() || agent.empty()) return {};
         boost::json::array answer;
         for (const auto& p : paths) answer.emplace_back(p);
         return boost::json::serialize(answer);
       }},
      {"browser_set_bounds",
       [](const boost::json::object& o) -> std::string {
         const std::string agent = text_of(o.at("agentId"));
         const boost::json::object& b = o.at("bounds").as_object();
         // The recorded width is written as an integer; to_number converts it to the double that
         // is compared.
         const double width = b.at("width").to_number<double>();
         if (agent.empty() || width != 1280 || !b.contains("x") || !b.contains("y") || !b.contains("height")) return {};
         return "null";
       }},
  };
  return handlers;
}

std::string boost_answer_of(const api::Invocation& inv) {
  const auto& handlers = boost_handlers();
  const auto it = handlers.find(inv.command);
  if (it == handlers.end()) return {};
  // Each call parses the body anew, so parsing is part of the baseline's time. `v` lives until the
  // handler has returned its own string, so its references into the object stay good.
  const boost::json::value v = boost::json::parse(*inv.json());
  return it->second(v.as_object());
}

// ---- the two runs ------------------------------------------------------------------

template <std::string (*Answer)(const api::Invocation&)>
void run(benchmark::State& state) {
  const std::vector<Recorded> recs = recorded();
  const std::vector<api::Invocation> invs = invocations(recs);
  std::size_t bytes = 0;
  // Only the argument texts count towards the byte rate, not the command names or the answers.
  for (const Recorded& r : recs) bytes += r.body.size();
  const auto all_right = [&] {
    for (std::size_t i = 0; i < invs.size(); ++i)
      if (Answer(invs[i]) != recs[i].answer) return false;
    return true;
  };
  // Checked before timing, so a wrong answer is never measured; this pass also does the one-time
  // setup inside the handlers.
  if (!all_right()) {
    state.SkipWithError("an answer differs from the recorded one");
    return;
  }
  for (auto _ : state) {
    for (const api::Invocation& inv : invs) {
      // The answer is destroyed within the iteration, so freeing it is timed along with building
      // it.
      std::string answer = Answer(inv);
      benchmark::DoNotOptimize(answer.data());
    }
    benchmark::ClobberMemory();
  }
  // Checked again afterwards, in case the repeated calls left behind state that changes an answer.
  if (!all_right()) state.SkipWithError("an answer differs from the recorded one");
  // An item is one invocation, seven per iteration, so the item rate averages the large bodies
  // with the small ones.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * invs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_invoke(benchmark::State& state) { run<answer_of>(state); }
BENCHMARK(BM_invoke);

void BM_boost_json(benchmark::State& state) { run<boost_answer_of>(state); }
BENCHMARK(BM_boost_json);

// ---- the composer's file list: 20,000 candidates ranked for "readme", 500 answered ----

constexpr std::size_t kCandidates = 20000;
// The limit is above the number of matches: 21 top-level readmes and 399 in folders make 420, so
// the answer ends where the matches do.
constexpr std::uint32_t kAnswered = 500;
// In lower case while the candidates spell it README and Readme, so the expected order is met only
// if the ranking ignores case.
constexpr std::string_view kQuery = "readme";

// A tree's listing: mostly sources that do not match, a readme in every
// fiftieth folder (contains the query) and a few top-level ones (begin with it).
std::vector<gui::ThreadFileEntry> candidates() {
  std::vector<gui::ThreadFileEntry> out;
  out.reserve(kCandidates);
  for (std::size_t i = 0; i < kCandidates; ++i) {
    std::string path;
    // Tested first because 0 is a multiple of both 997 and 50: it becomes README0.md and not a
    // docs entry.
    if (i % 997 == 0) {
      path = "README" + std::to_string(i) + ".md";
    } else if (i % 50 == 0) {
      path = "docs/section" + std::to_string(i) + "/Readme.md";
    } else {
      path = "src/module" + std::to_string(i % 300) + "/source" + std::to_string(i) + ".cpp";
    }
    out.push_back({std::move(path), false});
  }
  return out;
}

// The rank the list gives each candidate, worked out once: its group
// (begins with, contains; the sources match in no group), then its place.
std::vector<std::uint64_t> scores(const std::vector<gui::ThreadFileEntry>& entries) {
  std::vector<std::uint64_t> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Group 9 sorts behind both matching groups and marks the entries that baseline_answer must
    // leave out.
    std::uint64_t group = 9;
    // These prefixes stand in for a real match and hold only for the names candidates() makes;
    // change the two together.
    if (entries[i].path.starts_with("README")) group = 1;
    else if (entries[i].path.starts_with("docs/")) group = 2;
    // Group in the high 32 bits, index in the low 32, so a plain integer sort orders by group and
    // then by place. Entry 50 gives 2 << 32 | 50 = 8589934642, behind README997.md with 1 << 32 |
    // 997 = 4294968293.
    out.push_back(group << 32 | i);
  }
  return out;
}

std::vector<std::string> paths_of(const std::vector<gui::ThreadFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// The answer the baseline gives: the 500 best scores in order.
std::vector<gui::ThreadFileEntry> baseline_answer(const std::vector<gui::ThreadFileEntry>& entries,
                                                  std::vector<std::uint64_t> ranked) {
  // Keeps the middle iterator within the range when there are fewer candidates than the limit.
  const std::size_t n = std::min<std::size_t>(kAnswered, ranked.size());
  // Sorts the caller's scores in a copy taken by value, so `ranked` in BM_sort_baseline stays
  // unsorted for the next iteration. That copy is part of the baseline's time.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end());
  std::vector<gui::ThreadFileEntry> out;
  out.reserve(n);
  // Stops at the first score of group 9, here after 420 entries; the mask recovers the entry's
  // index from the score.
  for (std::size_t i = 0; i < n && (ranked[i] >> 32) != 9; ++i) out.push_back(entries[ranked[i] & 0xffffffffu]);
  return out;
}

void BM_list_files(benchmark::State& state) {
  const auto entries = candidates();
  const auto want = paths_of(baseline_answer(entries, scores(entries)));
  // Compares the paths in order, so a missing, extra or misplaced file stops the benchmark before
  // anything is timed.
  if (paths_of(gui::rank_files(entries, kQuery, kAnswered)) != want) {
    state.SkipWithError("the ranking is out of order");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Copying 20,000 entries is kept out of the timing; a fresh copy is needed each time because
    // the ranking is handed the list by move.
    auto listed = entries;  // the command ranks the listing it was handed
    state.ResumeTiming();
    auto ranked = gui::rank_files(std::move(listed), kQuery, kAnswered);
    benchmark::DoNotOptimize(ranked.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCandidates));
}
BENCHMARK(BM_list_files);

void BM_sort_baseline(benchmark::State& state) {
  const auto entries = candidates();
  // Worked out once outside the loop, so the baseline times the sort and the copying of the answer
  // but no matching of the query.
  const auto ranked = scores(entries);
  for (auto _ : state) {
    auto answer = baseline_answer(entries, ranked);
    benchmark::DoNotOptimize(answer.data());
  }
  // Counts candidates looked at, not files answered, as BM_list_files does, so the two rates
  // compare directly.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCandidates));
}
BENCHMARK(BM_sort_baseline);

}  // namespace

// Both measure reading and writing, not page faults: without these settings
// glibc gives the heap's top back to the kernel after every iteration.
int main(int argc, char** argv) {
  // Set before any benchmark runs, which is why main is written out here. Up to 268,435,456 free
  // bytes may then gather at the heap's top before they are given back.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  // An option the library does not know ends the program with 1 before anything runs, so a
  // mistyped filter does not start the full set.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
