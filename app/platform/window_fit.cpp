/*
 * Limits each axis on its own and centres only a clamped window; one that fits gets no position.
 */
#include "app/platform/window_fit.hpp"

#include <algorithm>

namespace platform {

Fit fit_to_workarea(int width, int height, std::optional<Area> workarea) {
  Fit fit{width, height, false, std::nullopt, std::nullopt};
  if (!workarea || workarea->width <= 0 || workarea->height <= 0) return fit;
  if (width <= workarea->width && height <= workarea->height) return fit;
  fit.width = std::min(width, workarea->width);
  fit.height = std::min(height, workarea->height);
  fit.clamped = true;
  // A 1000 wide window in an area 1280 wide at 1920 gets 1920 + 140 = 2060.
  fit.x = workarea->x + (workarea->width - fit.width) / 2;
  fit.y = workarea->y + (workarea->height - fit.height) / 2;
  return fit;
}

}  // namespace platform
