// The image group. Decoding runs on the blocking pool, never on the thread
// that takes the pages' calls.
#include "app/platform/modules/image.hpp"

#include <cstring>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/platform/modules/args.hpp"
#include "app/platform/modules/groups.hpp"
#include "runtime/blocking.hpp"

namespace platform::modules {

namespace {

namespace json = boost::json;

// Copies the pixels into packed RGBA, four bytes a pixel, whatever the row padding or channel
// count of the source. The pixbuf is only borrowed: the caller releases it afterwards.
api::Result<Image> from_pixbuf(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // The copy loop reads one byte per channel, so other sample sizes or channel counts would be
  // misread.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4)) {
    return std::unexpected(std::string("unsupported image layout"));
  }
  if (width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) > kMaxImageSide ||
      static_cast<std::uint32_t>(height) > kMaxImageSide) {
    return std::unexpected(fmt::format("image of {}x{} pixels is not supported", width, height));
  }
  Image image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // Rows may be padded: 5 pixels of 3 channels fill 15 bytes, but the next row may start at byte
  // 16. Rows are therefore found by the stride, not by the width.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      // A pixel without alpha becomes opaque: 10, 20, 30 is written as 10, 20, 30, 255.
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      *out++ = p[0];
      *out++ = p[1];
      *out++ = p[2];
      *out++ = channels == 4 ? p[3] : 255;
    }
  }
  return image;
}

// Takes over `error` and frees it, so a caller must not touch its own pointer afterwards. The
// fallback is used when there is no error or it has no message.
std::string message_of(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

}  // namespace

api::Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) {
    return std::unexpected(fmt::format("image of {}x{} pixels is not supported", width, height));
  }
  // The sides were checked first, so the product stays at or below 16384 * 16384 * 4, which is 1
  // GiB. A 2x2 image needs 16 bytes.
  const std::size_t expected = static_cast<std::size_t>(width) * height * 4;
  if (rgba.size() != expected) {
    return std::unexpected(fmt::format("rgba holds {} bytes, a {}x{} image needs {}", rgba.size(), width, height,
                                       expected));
  }
  return Image{width, height, std::move(rgba)};
}

api::Result<Image> image_from_bytes(std::span<const std::uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool wrote = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // The loader has to be closed before its last reference goes, even after a failed write. In that
  // case `error` is already set and must not be set again, so close gets a null pointer.
  const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &error : nullptr);
  if (!wrote || !closed) {
    g_object_unref(loader);
    return std::unexpected(fmt::format("image not decoded: {}", message_of(error, "unknown format")));
  }
  // This pixbuf belongs to the loader, so from_pixbuf has to copy it before the loader is
  // released.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return std::unexpected(std::string("image not decoded: no image in the bytes"));
  }
  auto image = from_pixbuf(pixbuf);
  g_object_unref(loader);
  return image;
}

api::Result<Image> image_from_path(const std::string& path) {
  GError* error = nullptr;
  // Unlike the loader's pixbuf, this one is owned here and is released once its pixels are copied.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) return std::unexpected(fmt::format("image {} not read: {}", path, message_of(error, "")));
  auto image = from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

namespace {

// The bytes of a numbers array ("bytes", "rgba"), or a raw body.
api::Result<std::vector<std::uint8_t>> byte_array(const Args& args, std::string_view key) {
  auto array = args.array(key);
  if (!array) return std::unexpected(array.error());
  std::vector<std::uint8_t> out;
  out.reserve((*array)->size());
  for (const json::value& v : **array) {
    // A number written with a fraction, such as 1.0, is parsed as a double and refused too.
    if (!v.is_int64() && !v.is_uint64()) return std::unexpected(args.refuse(key, "invalid type: expected bytes"));
    // An unsigned value is capped at 256 before the cast, so a huge one cannot turn negative or
    // wrap into a byte; 256 then fails the range check below.
    const std::int64_t n = v.is_int64() ? v.as_int64() : static_cast<std::int64_t>(std::min<std::uint64_t>(v.as_uint64(), 256));
    if (n < 0 || n > 255) return std::unexpected(args.refuse(key, "invalid value: expected bytes (0 to 255)"));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

api::Result<std::uint32_t> side(const Args& args, std::string_view key) {
  auto n = args.integer(key);
  if (!n) return std::unexpected(n.error());
  // Checked at 64 bits before narrowing; 4294967297 would otherwise become 1.
  if (*n < 1 || *n > static_cast<std::int64_t>(kMaxImageSide)) {
    return std::unexpected(args.refuse(key, fmt::format("invalid value: expected 1 to {}", kMaxImageSide)));
  }
  return static_cast<std::uint32_t>(*n);
}

// Decodes on the blocking pool and answers the new image's id.
void decode_later(api::App& app, api::Resolver resolver, std::function<api::Result<Image>()> decode) {
  // From here on the job on the pool is what answers the call: the invocation has given its
  // resolver away. `app` is held by reference and must outlive the job.
  auto held = std::make_shared<api::Resolver>(std::move(resolver));
  (void)runtime::post_blocking([&app, held, decode = std::move(decode)] {
    auto image = decode();
    if (!image) return held->error(image.error());
    // The image enters the table before its id is sent, so the page can use the id as soon as it
    // has it.
    const std::uint32_t rid = resource_table(app).add(std::make_shared<const Image>(std::move(*image)));
    held->json(std::to_string(rid));
  });
}

api::Result<std::shared_ptr<const Image>> image_of(api::App& app, const Args& args) {
  auto rid = args.rid("rid");
  if (!rid) return std::unexpected(rid.error());
  auto resource = resource_table(app).get(*rid);
  // An unknown id and the id of another kind of resource end in the same error.
  const auto* image = resource ? std::get_if<std::shared_ptr<const Image>>(&*resource) : nullptr;
  if (image == nullptr) return std::unexpected(bad_resource(*rid));
  return *image;
}

}  // namespace

api::Plugin image_group() {
  return make_group("image", [](api::App& app, api::Invocation& inv) {
    const std::string& c = inv.command;
    if (c != "new" && c != "from_bytes" && c != "from_path" && c != "rgba" && c != "size") return false;
    // A raw body is taken before the arguments are parsed, since the body is the image itself. The
    // bytes are copied because the job may run after this invocation is gone.
    if (c == "from_bytes" && inv.raw() != nullptr) {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(inv.raw()->bytes);
      decode_later(app, std::move(inv.resolver), [bytes] { return image_from_bytes(*bytes); });
      return true;
    }
    auto args = Args::parse(inv);
    if (!args) return refused(inv, args.error());
    // Nothing is decoded here, so this command answers directly instead of going through the pool.
    // The sides are checked before the long array is read.
    if (c == "new") {
      auto width = side(*args, "width");
      if (!width) return refused(inv, width.error());
      auto height = side(*args, "height");
      if (!height) return refused(inv, height.error());
      auto rgba = byte_array(*args, "rgba");
      if (!rgba) return refused(inv, rgba.error());
      auto image = image_from_rgba(std::move(*rgba), *width, *height);
      if (!image) return refused(inv, image.error());
      inv.resolver.json(std::to_string(resource_table(app).add(std::make_shared<const Image>(std::move(*image)))));
      return true;
    }
    if (c == "from_bytes") {
      auto bytes = byte_array(*args, "bytes");
      if (!bytes) return refused(inv, bytes.error());
      auto held = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
      decode_later(app, std::move(inv.resolver), [held] { return image_from_bytes(*held); });
      return true;
    }
    if (c == "from_path") {
      auto path = args->string("path");
      if (!path) return refused(inv, path.error());
      decode_later(app, std::move(inv.resolver), [path = *path] { return image_from_path(path); });
      return true;
    }
    // Just "rgba" and "size" get this far. The shared pointer keeps the image alive while the
    // answer is made, even if its id is dropped meanwhile.
    auto image = image_of(app, *args);
    if (!image) return refused(inv, image.error());
    if (c == "rgba") {
      inv.resolver.bytes((*image)->rgba);
    } else {
      inv.resolver.json(to_text(json::object{{"width", (*image)->width}, {"height", (*image)->height}}));
    }
    return true;
  });
}

}  // namespace platform::modules
