// Helper process of the cut-over's crash test: runs one cut-over of a
// workspace file into the store of an engine directory, as the engine does
// for a storeMigrate request, and may be killed at any moment.
//
// Usage: cutover_crash_child <engine dir> <engine id> <workspace file> <at>
// Writes "ready\n" once started, "step <letter> <microseconds>\n" after each
// step, then the outcome: "done <revision>
// <resumed 0|1>\n", "already\n", or "error <step> <reason>\n". Exits 0 for
// done and already, 1 for an error, 2 on a usage error.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/cutover/cutover.hpp"
#include "engine/store/handle.hpp"

namespace {

void crash_child_say(const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) _exit(4);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::uint64_t at = 0;
  const std::string_view at_text(argv[4]);
  if (std::from_chars(at_text.data(), at_text.data() + at_text.size(), at).ec != std::errc()) return 2;
  auto handle = store::open_handle(argv[1], argv[2]);
  crash_child_say("ready\n");
  // Each step's end, in microseconds since the start: where the kills land.
  const auto start = std::chrono::steady_clock::now();
  const auto note_step = [&](unsigned index) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    crash_child_say(fmt::format("step {} {}\n", "abcde"[index], us.count()));
    return false;
  };
  auto result = store::cutover::run(*handle, argv[3], {}, at, note_step);
  if (result) {
    crash_child_say(fmt::format("done {} {}\n", result->revision, result->resumed ? 1 : 0));
    return 0;
  }
  if (std::holds_alternative<store::cutover::AlreadyMigrated>(result.error().detail)) {
    crash_child_say("already\n");
    return 0;
  }
  crash_child_say(fmt::format("error {} {}\n", store::cutover::step_letter(store::cutover::step_of(result.error())),
                              store::cutover::reason_of(result.error())));
  return 1;
}
