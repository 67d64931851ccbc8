// vantory-sips: the part of `sips` that the photo conversion speaks
// (convert.hpp), for systems without it. Its two forms:
//   vantory-sips -g pixelWidth -g pixelHeight <photo>
//       prints the photo's path, then "  pixelWidth: <w>" and
//       "  pixelHeight: <h>", as sips does;
//   vantory-sips -s format jpeg [--resampleHeightWidthMax <n>] <photo> --out <file>
//       writes the photo as a JPEG, scaled to 2576 pixels on its longer side
//       when larger (libheif.hpp).
// A process of its own: a photo that takes the decoder down, or needs more
// memory than the cap below, ends this program, never the application. Exit
// status 0 on success, 1 when the photo could not be read or converted, 2 for
// arguments it does not take.
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/history_and_disk/heic/libheif.hpp"
#include "names/names.hpp"

namespace {

// The address space a conversion may take: a photo at the decoder's pixel
// bound decodes within a third of it. VANTORY_SIPS_MEMORY_MB may only lower
// it (the tests make a decoder run out). A sanitizer's shadow memory needs
// far more address space, so the sanitized build runs without the cap; the
// test build makes this program once more without the sanitizers, as it
// ships (vantory_sips_shipped).
constexpr rlim_t kAddressSpace = rlim_t{3} << 30;

[[maybe_unused]] rlim_t address_space() {
  rlim_t cap = kAddressSpace;
  if (const auto text = vantory_names::env::var("SIPS_MEMORY_MB")) {
    unsigned long long mb = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), mb);
    if (ec == std::errc{} && end == text->data() + text->size() && mb > 0 && mb < (kAddressSpace >> 20)) {
      cap = static_cast<rlim_t>(mb) << 20;
    }
  }
  return cap;
}

void cap_memory() {
#if !defined(__SANITIZE_ADDRESS__)
  const rlim_t space = address_space();
  const rlimit cap{space, space};
  (void)::setrlimit(RLIMIT_AS, &cap);
#endif
}

int probe(const std::string& photo) {
  const auto size = heic::libheif_size(photo);
  if (!size) return 1;
  std::printf("%s\n  pixelWidth: %u\n  pixelHeight: %u\n", photo.c_str(), size->first, size->second);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int convert(const std::string& photo, const std::string& out) {
  const auto jpeg = heic::libheif_to_jpeg(photo);
  if (!jpeg) return 1;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(jpeg->jpeg.data(), static_cast<std::streamsize>(jpeg->jpeg.size()));
  file.close();
  return file ? 0 : 1;
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "-g" && args[1] == "pixelWidth" && args[2] == "-g" &&
      args[3] == "pixelHeight") {
    return probe(std::string(args[4]));
  }
  // -s format jpeg [--resampleHeightWidthMax N] <photo> --out <file>: the
  // scale is the converter's own bound, so N is taken and not needed
  if (args.size() >= 6 && args[0] == "-s" && args[1] == "format" && args[2] == "jpeg") {
    std::size_t at = 3;
    if (args[at] == "--resampleHeightWidthMax") at += 2;
    if (args.size() == at + 3 && args[at + 1] == "--out") return convert(std::string(args[at]), std::string(args[at + 2]));
  }
  std::fprintf(stderr, "vantory-sips: unsupported arguments\n");
  return 2;
}

int main(int argc, char** argv) {
  cap_memory();
  // a photo past the cap ends the conversion, not with an abort
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vantory-sips: the photo needs more memory than a conversion may take\n");
    return 1;
  }
}
