#include "agents-plugin/history_and_disk/heic/converter.hpp"

#include "agents-plugin/history_and_disk/heic/libheif.hpp"

namespace heic {

std::optional<HeicJpeg> SipsConverter::to_jpeg(std::string_view source) const {
  return convert_to_jpeg(source, sips_, budget_);
}

std::optional<HeicJpeg> LibheifConverter::to_jpeg(std::string_view source) const { return libheif_to_jpeg(source); }

const Converter& system_converter() {
  static const LibheifConverter converter;
  return converter;
}

}  // namespace heic
