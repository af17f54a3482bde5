// Files built into the executable (generated at build time).
#pragma once

#include <cstddef>

namespace launcher::resources {

// The window icon, a PNG.
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;

// DejaVu Sans, its oblique face and DejaVu Sans Mono: text with Cyrillic.
extern const unsigned char font_ttf[];
extern const std::size_t font_ttf_size;
extern const unsigned char font_oblique_ttf[];
extern const std::size_t font_oblique_ttf_size;
extern const unsigned char font_mono_ttf[];
extern const std::size_t font_mono_ttf_size;

// The built-in library tables, as JSON text (see data/README.md).
extern const unsigned char lwjgl_overrides_json[];
extern const std::size_t lwjgl_overrides_json_size;
extern const unsigned char lwjgl_version_matches_json[];
extern const std::size_t lwjgl_version_matches_json_size;
extern const unsigned char library_patches_json[];
extern const std::size_t library_patches_json_size;

}  // namespace launcher::resources
