// The QR code of a sign-in link, as the message window shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/ui/texture.hpp"

namespace launcher::app::qr_code {

// Pixels per module when the window has the room; fewer when it has not.
inline constexpr int MODULE_PIXELS = 8;
// Finer than this a phone's camera does not read the code: it is left out.
inline constexpr int MIN_MODULE_PIXELS = 3;
inline constexpr int QUIET_MODULES = 4;

// A square 8-bit grey image: dark 0, light 255.
struct GreyImage {
    int size = 0;  // pixels per side
    std::vector<std::uint8_t> pixels;
};

// The link's bytes at error-correction level M in the smallest version that fits,
// `module_pixels` × `module_pixels` pixels per module inside a quiet zone of 4
// modules. None when the link is too long for any version (or holds a NUL byte).
std::optional<GreyImage> render(std::string_view link, int module_pixels = MODULE_PIXELS);

// The image as a PNG file in memory.
std::string encode_png(const GreyImage& image);

// The most whole pixels per module, up to MODULE_PIXELS, at which a code `side`
// modules across (quiet zone included) fits `room` pixels; 0 when not even
// MIN_MODULE_PIXELS do.
int module_pixels_for(int side, float room);

// The texture of one link's code. It is built when the link or its size changes,
// kept while both stay, and released when the link goes, so a frame never uploads
// again and a later sign-in never shows an earlier one's code.
class LinkTexture {
  public:
    explicit LinkTexture(std::shared_ptr<textures::TextureUploader> uploader = nullptr)
        : uploader_(std::move(uploader)) {}
    ~LinkTexture() { clear(); }
    LinkTexture(const LinkTexture&) = delete;
    LinkTexture& operator=(const LinkTexture&) = delete;

    // Modules across the code of `link`, quiet zone included; none when no code fits.
    std::optional<int> side(std::string_view link);
    // The code of `link` at `module_pixels` per module: none when no code fits or
    // `module_pixels` is below 1. Without an uploader the texture is empty but its
    // size is the image's.
    std::optional<textures::Texture> show(std::string_view link, int module_pixels = MODULE_PIXELS);
    void clear();
    void set_uploader(std::shared_ptr<textures::TextureUploader> uploader) {
        clear();
        uploader_ = std::move(uploader);
    }

    const std::optional<std::string>& link() const { return link_; }
    // The PNG bytes of the shown code.
    const std::string& png() const { return png_; }

  private:
    void take_link(std::string_view link);
    void release_texture();

    std::shared_ptr<textures::TextureUploader> uploader_;
    std::optional<std::string> link_;
    std::optional<GreyImage> code_;  // one pixel per module
    int module_pixels_ = 0;
    std::optional<textures::Texture> texture_;
    std::string png_;
};

}  // namespace launcher::app::qr_code
