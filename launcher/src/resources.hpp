// Files built into the executable (generated at build time).
#pragma once

#include <cstddef>

namespace launcher::resources {

// The window icon, a PNG.
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;

// DejaVu Sans, for text with Cyrillic.
extern const unsigned char font_ttf[];
extern const std::size_t font_ttf_size;

}  // namespace launcher::resources
