/*
 * Fetches the clipboard's image for a worker thread by posting a GTK request to the main thread
 * and blocking on a future that the GTK callback fills. The request record is handed over by raw
 * pointer: once the post succeeds, the callback owns it. Calling this on the main thread would
 * block the very loop that has to deliver the image.
 */
#include "agents-plugin/page_commands/content/image_commands/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

struct ClipboardRead {
  std::promise<std::optional<image::ClipboardImage>> done;
};

void cb_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  // Taking ownership first frees the record on each path out.
  std::unique_ptr<ClipboardRead> read(static_cast<ClipboardRead*>(data));
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    read->done.set_value(std::nullopt);
    return;
  }
  // Both branches yield a reference of our own, so the single unref below balances either.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                      : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  image::ClipboardImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  out.pixels.reserve(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Rows may be padded, so they are copied one by one: a width of 3 takes 12 bytes, whatever the
    // stride.
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    out.pixels.insert(out.pixels.end(), row, row + std::size_t{out.width} * 4);
  }
  g_object_unref(rgba);
  read->done.set_value(std::move(out));
}

}  // namespace

std::expected<image::PreparedImage, std::string> read_clipboard_png(api::App& app) {
  const auto start = Clock::now();
  auto* read = new ClipboardRead;
  auto answer = read->done.get_future();
  auto posted = app.run_on_main([read] {
    GtkClipboard* clip = gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_image(clip, cb_image, read);
  });
  if (!posted) {
    // The callback will never run, so the record is freed here.
    delete read;
    return std::unexpected(std::string(image::kNoClipboardImage));
  }
  // After a timeout the record is left alone, because a late callback still fills and frees it.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return std::unexpected(std::string(image::kNoClipboardImage));
  }
  auto got = answer.get();
  if (!got) return std::unexpected(std::string(image::kNoClipboardImage));
  const auto clip_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return image::clipboard_png(std::move(*got), clip_ms);
}

}  // namespace gui
