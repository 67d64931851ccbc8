// The desktop clipboard's image as a PNG ready to paste. GTK's clipboard is
// read on the main thread; the caller (a blocking-pool job) waits for it.
#pragma once

#include <expected>
#include <string>

#include "agents-plugin/history_and_disk/image_prepare/prepare.hpp"
#include "app/api/app.hpp"

namespace gui {

// "no image on the clipboard" when there is none (or the clipboard does not
// answer within 10 s), the encoder's error text otherwise.
std::expected<image::PreparedImage, std::string> read_clipboard_png(api::App& app);

}  // namespace gui
