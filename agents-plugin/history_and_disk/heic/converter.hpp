// Who turns a HEIC or HEIF photo into a JPEG: `sips` where the system has it
// (macOS), libheif in this process elsewhere. Linux has no `sips`, so the
// system's converter here is libheif's. Each answers nothing when the photo
// cannot be converted; the caller then passes it on as it came. Blocking:
// call them from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/history_and_disk/heic/convert.hpp"

namespace heic {

class Converter {
 public:
  virtual ~Converter() = default;
  virtual std::optional<HeicJpeg> to_jpeg(std::string_view source) const = 0;
};

// Through the `sips` program at `sips` (convert.hpp).
class SipsConverter final : public Converter {
 public:
  explicit SipsConverter(std::string sips = std::string(kSips), Budget budget = {})
      : sips_(std::move(sips)), budget_(budget) {}
  std::optional<HeicJpeg> to_jpeg(std::string_view source) const override;

 private:
  std::string sips_;  // the program run
  Budget budget_;     // its time limits
};

// Through libheif (libheif.hpp).
class LibheifConverter final : public Converter {
 public:
  std::optional<HeicJpeg> to_jpeg(std::string_view source) const override;
};

// The converter of this system: libheif's. Lives for the program's run.
const Converter& system_converter();

}  // namespace heic
