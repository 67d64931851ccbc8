// A Muse session journal (session.jsonl, written by the provider): a chunk of
// its lines through the mirror, which turns them into the notifications the
// child would have written, and each line through the line readers of the
// session's rebuild (commentary, failed turns, replay items). Every
// notification and item the engine builds out of the journal is one JSON
// object that reads back, and each time text has its fixed form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history/journal_scans.hpp"
#include "engine/history/muse_journal.hpp"
#include "fuzz/provider_json.hpp"

using fuzz::fault;
using fuzz::readable_value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view chunk = fuzz::text_of(data, size);
  muse_journal::MirrorState state{.session_id = "0190d3a1-7f00-7000-8000-000000000001", .workflows = {}};
  for (const json::Value& frame : muse_journal::mirror_frames(state, chunk))
    readable_value("a mirrored notification is no JSON object", frame);
  std::vector<std::string> runs;
  for (const auto& workflow : state.workflows) runs.push_back(workflow.first);
  for (const std::string& run : runs) {
    if (const auto frame = muse_journal::workflow_item_frame(state, run, "item/updated", "running"))
      readable_value("a workflow item notification is no JSON object", *frame);
  }

  std::string_view rest = chunk;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (const auto commentary = muse_journal::commentary_of_line(line)) {
      readable_value("a commentary frame is no JSON object", muse_journal::commentary_frame(state.session_id, *commentary));
      // Before the year 10000 the text has its fixed width.
      const std::string at = muse_journal::format_recorded_at(commentary->recorded_at_us);
      if (commentary->recorded_at_us < 253'402'300'800'000'000ull &&
          (at.size() != 27 || at[4] != '-' || at[10] != 'T' || at.back() != 'Z'))
        fault("a journal time is misformed", at);
    }
    (void)muse_journal::failed_turn_of_line(line);
    if (const auto item = muse_journal::transcript_record_of_line(line, "house rules"))
      readable_value("a replay item is no JSON object", *item);
  }
  return 0;
}
