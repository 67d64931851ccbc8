// The SSH configuration read for host aliases: every file the walk asks for
// reads as this input (an Include of itself included), and the walk ends
// within its bounds with aliases that hold no pattern characters, each once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/ssh_config/discovery.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

namespace {

class InputReader final : public ssh_config::FileReader {
 public:
  explicit InputReader(std::string_view text) : text_(text) {}
  std::expected<std::string, std::string> read_at_most(const std::filesystem::path&, std::size_t max_bytes) override {
    if (++reads > 10'000) fault("the walk reads without end");
    return std::string(text_.substr(0, max_bytes));
  }
  std::size_t reads = 0;

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  InputReader reader(text);
  const auto aliases = ssh_config::discover_aliases("/home/fuzz", reader);
  std::set<std::string> seen;
  for (const std::string& alias : aliases) {
    if (alias.empty()) fault("an empty alias");
    if (alias.find_first_of("*?!") != std::string::npos) fault("an alias that is a pattern", alias);
    if (!seen.insert(alias).second) fault("an alias listed twice", alias);
  }
  const std::size_t half = text.size() / 2;
  (void)ssh_config::glob_match(text.substr(0, half), text.substr(half));
  return 0;
}
