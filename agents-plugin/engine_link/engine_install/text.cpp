/*
 * Forwards trimming to the kit and adds no rule of its own.
 */
#include "agents-plugin/engine_link/engine_install/text.hpp"

#include "kit/utf8.hpp"

namespace engine::install {

std::string_view trim_unicode(std::string_view text) { return kit::trim_white_space(text); }

}  // namespace engine::install
