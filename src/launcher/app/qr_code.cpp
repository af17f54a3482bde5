/*
 * Turns a link into a square grey image and, for the window, into a texture. The code is first
 * made at one pixel per module and then enlarged. LinkTexture keeps the small code apart from the
 * texture, so a new size repeats just the scaling and upload, while a new link drops both. A
 * caller can pass the result of side through module_pixels_for to show, where 0 gives no texture.
 */
#include "launcher/app/qr_code.hpp"

#include <cmath>
#include <exception>

#include <stb/stb_image_write.h>
#include <qrcodegen/qrcodegen.hpp>

namespace launcher::app::qr_code {

namespace {

// The code at one pixel per module, quiet zone included.
std::optional<GreyImage> encode(std::string_view link) {
    // The text is handed over as a C string below, so a NUL would cut it short and the code would
    // hold a different link.
    if (link.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(link);
    std::optional<qrcodegen::QrCode> code;
    try {
        // No boost of the level: the code stays at M whatever room is left.
        code.emplace(qrcodegen::QrCode::encodeSegments(
            qrcodegen::QrSegment::makeSegments(text.c_str()), qrcodegen::QrCode::Ecc::MEDIUM,
            qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1, false));
    } catch (const std::exception&) {
        return std::nullopt;  // too long for any version
    }
    const int modules = code->getSize();
    GreyImage image;
    // The smallest code has 21 modules per side, which gives 21 + 2 * 4 = 29 pixels.
    image.size = modules + 2 * QUIET_MODULES;
    // All pixels start light, so the quiet zone needs no drawing and the loop sets just the dark
    // modules.
    image.pixels.assign(static_cast<std::size_t>(image.size) * image.size, 255);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code->getModule(x, y))
                image.pixels[static_cast<std::size_t>(y + QUIET_MODULES) * image.size + x +
                             QUIET_MODULES] = 0;
    return image;
}

// Every module a square of `n` × `n` pixels: whole modules, sharp edges.
GreyImage scale(const GreyImage& code, int n) {
    GreyImage image;
    image.size = code.size * n;
    image.pixels.resize(static_cast<std::size_t>(image.size) * image.size);
    // Integer division picks the source module: with n = 3, columns 0 to 2 read module 0 and
    // columns 3 to 5 read module 1.
    for (int y = 0; y < image.size; ++y)
        for (int x = 0; x < image.size; ++x)
            image.pixels[static_cast<std::size_t>(y) * image.size + x] =
                code.pixels[static_cast<std::size_t>(y / n) * code.size + x / n];
    return image;
}

}  // namespace

std::optional<GreyImage> render(std::string_view link, int module_pixels) {
    if (module_pixels < 1) return std::nullopt;
    auto code = encode(link);
    if (!code) return std::nullopt;
    return scale(*code, module_pixels);
}

std::string encode_png(const GreyImage& image) {
    std::string out;
    // The callback appends, so the data may come in several pieces. The last argument is the bytes
    // per row, equal to the width at one byte per pixel.
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                       static_cast<std::size_t>(size));
        },
        &out, image.size, image.size, 1, image.pixels.data(), image.size);
    return out;
}

int module_pixels_for(int side, float room) {
    // Written as a negated >= so that a NaN room also gives 0.
    if (side < 1 || !(room >= 1.0f)) return 0;
    // For a side of 29, a room of 200 gives 6, a room of 80 gives 2 and so 0, and a room of 300
    // gives 10, capped to 8.
    const double fit = std::floor(static_cast<double>(room) / side);
    if (fit < MIN_MODULE_PIXELS) return 0;
    return fit >= MODULE_PIXELS ? MODULE_PIXELS : static_cast<int>(fit);
}

void LinkTexture::take_link(std::string_view link) {
    // A link that has no code is remembered too, so it is not encoded again in each frame.
    if (link_ && *link_ == link) return;
    clear();
    // Set after clear, which empties link_ as well.
    link_ = std::string(link);
    code_ = encode(link);
}

std::optional<int> LinkTexture::side(std::string_view link) {
    take_link(link);
    if (!code_) return std::nullopt;
    return code_->size;
}

std::optional<textures::Texture> LinkTexture::show(std::string_view link, int module_pixels) {
    take_link(link);
    if (!code_ || module_pixels < 1) {
        // Only the texture goes; the code stays for a later call with a usable size.
        release_texture();
        return std::nullopt;
    }
    if (texture_ && module_pixels_ == module_pixels) return texture_;
    release_texture();
    const GreyImage image = scale(*code_, module_pixels);
    module_pixels_ = module_pixels;
    png_ = encode_png(image);
    texture_ = uploader_ ? uploader_->upload_grey(image.size, image.size, image.pixels)
                         : textures::Texture{nullptr, image.size, image.size};
    return texture_;
}

void LinkTexture::release_texture() {
    // The texture must go back to the uploader that made it, which is why set_uploader clears
    // before it swaps.
    if (texture_ && uploader_ && texture_->id != nullptr) uploader_->release(*texture_);
    texture_.reset();
    module_pixels_ = 0;
    png_.clear();
}

void LinkTexture::clear() {
    release_texture();
    code_.reset();
    link_.reset();
}

}  // namespace launcher::app::qr_code
