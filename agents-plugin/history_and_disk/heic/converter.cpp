/*
 * Binds the conversion to a chosen `sips` program and picks that program for the running system.
 */
#include "agents-plugin/history_and_disk/heic/converter.hpp"

#include <system_error>

namespace heic {

std::optional<HeicJpeg> SipsConverter::to_jpeg(std::string_view source) const {
  return convert_to_jpeg(source, sips_, budget_);
}

std::string system_sips(const std::filesystem::path& executable) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::string(kSips), ec)) return std::string(kSips);
  return (executable.parent_path() / kSipsStandIn).string();
}

const Converter& system_converter() {
  // Built on the first call and kept, so the program is looked up once even when threads call
  // together.
  static const SipsConverter converter([] {
    std::error_code ec;
    return system_sips(std::filesystem::read_symlink("/proc/self/exe", ec));
  }());
  return converter;
}

}  // namespace heic
