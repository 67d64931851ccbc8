// Who turns a HEIC or HEIF photo into a JPEG: a `sips` program, in a process
// of its own and within the conversion's time limits (convert.hpp). macOS has
// /usr/bin/sips; elsewhere the program's own vantory-sips, which lies beside
// the program, speaks the part of it the conversion uses (sips_main.cpp).
// Each answers nothing when the photo cannot be converted; the caller then
// passes it on as it came. Blocking: call them from the blocking pool.
#pragma once

#include <filesystem>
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

// The name of the stand-in beside the program.
inline constexpr std::string_view kSipsStandIn = "vantory-sips";

// The sips this system runs for a program at `executable`: /usr/bin/sips
// where there is one, else the stand-in in the program's folder.
std::string system_sips(const std::filesystem::path& executable);

// The converter of this system: the sips of system_sips for this program.
// Lives for the program's run.
const Converter& system_converter();

}  // namespace heic
