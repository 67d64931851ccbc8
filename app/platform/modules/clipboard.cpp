// The clipboard-manager plug-in: the desktop's clipboard (CLIPBOARD, not the
// primary selection), read without blocking the main thread.
#include <memory>

#include <boost/json/object.hpp>
#include <gtk/gtk.h>

#include "app/platform/modules/args.hpp"
#include "app/platform/modules/modules.hpp"
#include "app/platform/modules/on_main.hpp"
#include "app/platform/modules/resources.hpp"
#include "kit/utf8.hpp"

namespace platform::modules {

namespace {

namespace json = boost::json;

struct ImageRead {
  api::App* app = nullptr;
  api::Resolver resolver;
};

GtkClipboard* clipboard() { return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD); }

void read_text(api::Resolver& resolver) {
  gtk_clipboard_request_text(
      clipboard(),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<api::Resolver> resolver(static_cast<api::Resolver*>(data));
        if (text == nullptr) return resolver->error("the clipboard holds no text");
        resolver->json(json_string(text));
      },
      new api::Resolver(std::move(resolver)));
}

void read_image(api::App& app, api::Resolver& resolver) {
  gtk_clipboard_request_image(
      clipboard(),
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<ImageRead> read(static_cast<ImageRead*>(data));
        if (pixbuf == nullptr) return read->resolver.error("the clipboard holds no image");
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                            : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        Image image;
        image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
        image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
        image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
        for (std::uint32_t y = 0; y < image.height; ++y) {
          const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
          image.rgba.insert(image.rgba.end(), row, row + static_cast<std::size_t>(image.width) * 4);
        }
        g_object_unref(rgba);
        const std::uint32_t width = image.width;
        const std::uint32_t height = image.height;
        const std::uint32_t rid = resource_table(*read->app).add(std::make_shared<const Image>(std::move(image)));
        read->resolver.json(to_text(json::object{{"rid", rid}, {"width", width}, {"height", height}}));
      },
      new ImageRead{&app, std::move(resolver)});
}

}  // namespace

api::Plugin clipboard_manager() {
  return make_group("clipboard-manager", [](api::App& app, api::Invocation& inv) {
    if (inv.command == "read_text") {
      on_main(app, std::move(inv.resolver), [](api::Resolver& r) { read_text(r); });
      return true;
    }
    if (inv.command == "read_image") {
      on_main(app, std::move(inv.resolver), [&app](api::Resolver& r) { read_image(app, r); });
      return true;
    }
    if (inv.command != "write_text") return false;
    auto args = Args::parse(inv);
    if (!args) return refused(inv, args.error());
    auto text = args->string("text");
    if (!text) return refused(inv, text.error());
    on_main(app, std::move(inv.resolver), [text = std::move(*text)](api::Resolver& r) {
      gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
      r.null();
    });
    return true;
  });
}

}  // namespace platform::modules
