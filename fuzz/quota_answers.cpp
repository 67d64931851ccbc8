// What the quota refresh reads: a usage body from the network and the shared
// cache file other instances write. A body's reading and a cache record read
// back from the text they are written as, unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agents-plugin/providers/claude/quota/quota.hpp"
#include "agents-plugin/providers/claude/quota/refresh.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

namespace {

// One file of this process's own for the shared cache reads, removed at the
// process's exit.
struct Scratch {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-quota-" + std::to_string(::getpid()) + ".json");
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const std::filesystem::path& scratch() {
  static const Scratch file;
  return file.path;
}

void write_file(std::string_view text) {
  std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string snapshot_text(const std::optional<quota::QuotaSnapshot>& snapshot) {
  std::string out;
  quota::write_optional_snapshot(out, snapshot);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)quota::parse_limits(text);

  write_file(text);
  auto record = quota::read_shared_cache(scratch());
  if (!record) return 0;
  const std::string written = quota::shared_cache_json(*record);
  write_file(written);
  auto again = quota::read_shared_cache(scratch());
  if (!again) fault("a written cache record does not read back", written);
  if (quota::shared_cache_json(*again) != written) fault("a written cache record reads back otherwise", written);
  if (snapshot_text(again->snapshot) != snapshot_text(record->snapshot))
    fault("a cache record's reading reads back otherwise", written);
  return 0;
}
