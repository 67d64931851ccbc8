// A process that holds an agent's folder open: the elements of the answers
// of `agent_folder_holders` and `agent_stop_folder_holders`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folder_holders {

// Where in the agent's footprint a holder works.
enum class HolderScope : std::uint8_t {
  clone,    // "clone": inside the agent's folder
  scratch,  // "scratch": inside a leftover copy beside it (".trash-…", ".building-…")
};

std::string_view spelling(HolderScope scope);

struct FolderHolder {
  std::uint32_t pid = 0;
  std::string start;    // the process's start time, as text
  std::string command;  // its command line
  bool leftover = false;  // its parent is pid 1: what started it has ended
  // A stop picked it and signalled it, and it still holds the folder (only
  // in a stop's `remaining`; a plain listing never sets it).
  bool signalled = false;
  HolderScope scope = HolderScope::clone;

  // Appends a JSON array to `out`, one {"pid","start","command","leftover",
  // "signalled","scope"} object per holder in list order; [] for none. Texts
  // that are not valid UTF-8 are written with U+FFFD. Never fails.
  static void list_to_json(const std::vector<FolderHolder>& holders, std::string& out);

  // Appends the answer of a stop: {"signalled":N,"remaining":[…]}, the
  // count of processes signalled and the holders still present.
  static void stop_result_to_json(std::uint64_t signalled, const std::vector<FolderHolder>& remaining,
                                  std::string& out);
};

}  // namespace folder_holders
