/*
 * Reads the X display directly through Xlib. The root window's pixels are fetched as one image,
 * then either encoded as a PNG in memory or searched for the box around one exact colour;
 * separately, the root's direct children are searched for the viewable windows of one process.
 * Each call opens its own connection and closes it again, so no state is kept between calls. The
 * pixel functions report failure as an empty optional, the window search as an empty list.
 */
#include "tests/window/display_colour.hpp"

#include <png.h>

#include <algorithm>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would meet the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace window_test {

namespace {

// The root window's pixels, handed to `use` (none when the display does not open).
template <typename Use>
auto with_display_image(Use use) -> decltype(use(static_cast<XImage*>(nullptr), 0, 0)) {
  Display* d = XOpenDisplay(nullptr);
  // `use` has to return a std::optional, since its return type is also this function's and must
  // accept nullopt.
  if (!d) return std::nullopt;
  const ::Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  // The image may be null here, so `use` checks it first. It is destroyed right after, so the
  // result must not point into it.
  auto out = use(image, attrs.width, attrs.height);
  if (image) XDestroyImage(image);
  XCloseDisplay(d);
  return out;
}

void append_png(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::optional<std::string> display_png() {
  return with_display_image([](XImage* image, int width, int height) -> std::optional<std::string> {
    if (!image) return std::nullopt;
    // With no error handlers given, libpng reports an error by jumping to png_jmpbuf, which is set
    // below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
      png_destroy_write_struct(&png, nullptr);
      return std::nullopt;
    }
    // Both are built before setjmp, so a jump back does not cross their construction.
    std::string out;
    std::vector<png_byte> row(static_cast<size_t>(width) * 3);
    // Zero on the first pass; an error in a later libpng call comes back here with a nonzero
    // value.
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return std::nullopt;
    }
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Taken as 8 bits each of red, green and blue from the top down: 0x336699 gives the bytes
        // 51, 102, 153.
        const unsigned long px = XGetPixel(image, x, y);
        row[static_cast<size_t>(x) * 3] = static_cast<png_byte>((px >> 16) & 0xff);
        row[static_cast<size_t>(x) * 3 + 1] = static_cast<png_byte>((px >> 8) & 0xff);
        row[static_cast<size_t>(x) * 3 + 2] = static_cast<png_byte>(px & 0xff);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
  });
}

std::optional<ColourBox> colour_box_on_display(unsigned r, unsigned g, unsigned b) {
  return with_display_image([&](XImage* image, int width, int height) -> std::optional<ColourBox> {
    if (!image) return std::nullopt;
    // The box starts inside out, so the first match sets all four edges and x1 stays -1 if nothing
    // matches.
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long px = XGetPixel(image, x, y);
        if (((px >> 16) & 0xff) == r && ((px >> 8) & 0xff) == g && (px & 0xff) == b) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
    }
    if (x1 < 0) return std::nullopt;
    // Both edges are inclusive, hence the + 1: matches from x 10 to 14 give a width of 5.
    return ColourBox{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  });
}

std::vector<ShownWindow> shown_windows(pid_t pid) {
  std::vector<ShownWindow> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  // True means look up only: if no client has made this atom, the result is 0 and the list stays
  // empty.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  const Atom name_atom = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  ::Window root = 0, parent = 0;
  ::Window* kids = nullptr;
  unsigned count = 0;
  if (pid_atom != 0 && XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d, kids[i], &attrs) || attrs.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // Xlib hands back 32-bit properties as an array of longs, so the value is read as unsigned
      // long even where that has 64 bits.
      if (XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
              Success &&
          data && items == 1 && format == 32 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)) {
        ShownWindow w{attrs.x, attrs.y, attrs.width, attrs.height, {}};
        unsigned char* name = nullptr;
        // The length counts 32-bit units, so up to 4096 bytes are read. `items` is reused and now
        // holds the title's byte count; without a name the title stays empty.
        if (XGetWindowProperty(d, kids[i], name_atom, 0, 1024, False, utf8, &type, &format, &items, &after, &name) ==
                Success &&
            name) {
          w.title.assign(reinterpret_cast<const char*>(name), items);
          XFree(name);
        }
        out.push_back(std::move(w));
      }
      // Outside the match, because a property that belongs to another process was allocated too.
      if (data) XFree(data);
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace window_test
