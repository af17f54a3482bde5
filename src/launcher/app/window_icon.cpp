/*
 * Decodes the embedded PNG into RGBA pixels and hands the window description back with them set as
 * its icon.
 */
#include "launcher/app/window_icon.hpp"

#include <stb/stb_image.h>

#include "launcher/resources.hpp"

namespace launcher::utils {

shared::Result<app::ViewportDescription> add_icon(app::ViewportDescription viewport) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(resources::icon_png, static_cast<int>(resources::icon_png_size),
                              &width, &height, &channels, STBI_rgb_alpha);
    if (pixels == nullptr) {
        return shared::fail("Failed to open icon path: {}", stbi_failure_reason());
    }
    app::IconData icon;
    icon.width = width;
    icon.height = height;
    // Four bytes a pixel whatever the PNG holds, since STBI_rgb_alpha was asked for: 32 by 32
    // gives 4096 bytes.
    icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(pixels);
    viewport.icon = std::move(icon);
    return viewport;
}

}  // namespace launcher::utils
