// Helper process of the store's crash test: opens a store handle on the engine
// directory it is given and applies and saves batches until it is killed.
//
// Usage: store_crash_child <engine dir> <engine id>
// Writes "ready <revision>" once the store is loaded, then "<revision>" after
// every batch that was saved, each as one write(2) to standard output (short
// lines on a pipe arrive whole). Each batch leaves the document self-checking:
// the setting "rev" and the record of thread "t<rev % 64>" both carry the
// document's revision. Exits 2 on a usage error, 3 when a batch fails.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/store/handle.hpp"
#include "json/value.hpp"

namespace {

// Enough padding that a save takes several write calls' worth of time.
constexpr std::size_t kPadBytes = 2000;
constexpr std::uint64_t kThreadSlots = 64;

void say(const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) _exit(4);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<json::Value> batch_for(std::uint64_t revision) {
  json::Object record;
  record["id"] = fmt::format("t{}", revision % kThreadSlots);
  record["rev"] = revision;
  record["pad"] = std::string(kPadBytes, 'x');
  json::Object upsert;
  upsert["op"] = "threadUpsert";
  upsert["record"] = std::move(record);
  upsert["projectId"] = "p";
  json::Object setting;
  setting["op"] = "catalogSet";
  setting["kind"] = "settings";
  setting["id"] = "";
  setting["field"] = "rev";
  setting["value"] = revision;
  return {json::Value(std::move(upsert)), json::Value(std::move(setting))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto handle = store::open_handle(argv[1], argv[2]);
  auto first = handle->snapshot();
  if (!first) return 3;
  std::uint64_t revision = first->revision;
  say(fmt::format("ready {}\n", revision));
  for (;;) {
    const std::vector<json::Value> ops = batch_for(revision + 1);
    const store::ApplyOutcome outcome = handle->apply(revision, ops);
    const auto* applied = std::get_if<store::Applied>(&outcome);
    if (applied == nullptr || applied->revision != revision + 1) return 3;
    revision = applied->revision;
    say(fmt::format("{}\n", revision));
  }
}
